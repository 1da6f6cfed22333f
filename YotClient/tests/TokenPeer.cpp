// A product process that reads the management client's token service, for the facade's tests.
// It connects at once and reports "connected" or "lost"; then, for each line on standard input:
//   get      -> "token <JWToken> <DeviceID> <TenantID>", "token (nil)" or "error <text>"
//   refresh  -> "refreshed" or "error <text>"
// It ends when its standard input closes. Its retry delays are the ipc timing of ORV_IPC_TIMING,
// which the test hands over.

#include <chrono>
#include <iostream>
#include <string>

#include "YotClient/OVNYotJWTokenXPCProtocol.h"
#include "ipc/OVNXPCClientConnection.h"
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/testing/PeerOutput.h"

using peer_output::finish;
using peer_output::say;

namespace {

std::string text(const platform::foundation::Value::Dictionary& d, const char* key) {
  const auto* value = d.find(key);
  const auto* s = value ? value->asString() : nullptr;
  return s ? *s : "(missing)";
}

}  // namespace

int main() {
  const std::string name = kOVNYotJWTokenServiceName;
  OVNXPCClientHelper helper;
  helper.connectService(
      name, platform::xpc::XPCInterface::interfaceWithProtocol<OVNYotJWTokenXPCProtocol>(),
      [](OVNXPCClientHelper::Proxy proxy) { say(proxy ? "connected" : "lost"); });
  std::string line;
  while (std::getline(std::cin, line)) {
    auto proxy = std::dynamic_pointer_cast<OVNYotJWTokenXPCProtocol>(
        helper.remoteObjectProxyForService(name, [](const std::string& e) { say("error " + e); }));
    if (!proxy) {
      say("error no proxy");
      continue;
    }
    if (line == "get") {
      proxy->requestJWToken([](std::optional<platform::foundation::Value> answer) {
        const auto* d = answer ? answer->asDictionary() : nullptr;
        if (!d) {
          say("token (nil)");
          return;
        }
        say("token " + text(*d, kOVNYotJWTokenKey) + " " + text(*d, kOVNYotJWTokenDeviceIdKey) +
            " " + text(*d, kOVNYotJWTokenTenantIdKey));
      });
    } else if (line == "refresh") {
      proxy->requestJWTokenRefresh([] { say("refreshed"); });
    }
  }
  finish(0);
}
