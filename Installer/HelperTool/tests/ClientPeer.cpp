// A client of the helper tool for the tests of its peer check and of the installer's flow:
// optionally drops to the user nobody first ("--as-nobody") or blesses the helper it carries in
// its bundle ("--bless": prints "blessed" or "error <text>"), then asks the helper for a checked
// connection and prints "connected <pid>" or "error <text>". With "--bless <broker bundle>
// <installer bundle>" it then goes on as the installer does: has the helper install the broker
// ("broker ok" or "broker <text>") and launch the bootstrap daemon from a secured copy of the
// installer bundle ("launched ok" or "launched <text>").

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "Installer/HelperTool/OVNInstallerHelperToolClient.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--as-nobody") == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      std::cout << "error cannot become nobody" << std::endl;
      return 1;
    }
  }
  auto client = std::make_shared<OVNInstallerHelperToolClient>();
  if (argc > 1 && std::strcmp(argv[1], "--bless") == 0) {
    auto authorization = OVNInstallerHelperToolClient::acquireAuthorization();
    platform::foundation::Error error("", 0);
    if (!authorization || !client->installHelperToolUsingAuthorization(authorization, &error)) {
      std::cout << "error " << (authorization ? error.description() : "no authorisation")
                << std::endl;
      return 1;
    }
    platform::auth::AuthorizationFree(authorization, platform::auth::kAuthorizationFlagDefaults);
    std::cout << "blessed" << std::endl;
  }
  std::promise<std::string> result;
  client->validHelperToolWithReply([&](OVNInstallerHelperToolClient::Connection connection,
                                       OVNInstallerHelperToolClient::Text error) {
    result.set_value(connection ? "connected " + std::to_string(connection->processIdentifier())
                                : "error " + error.value_or("(null)"));
  });
  std::cout << result.get_future().get() << std::endl;
  if (argc > 3 && std::strcmp(argv[1], "--bless") == 0) {
    std::promise<std::string> broker;
    client->updateOrvaneCBRFromBundlePath(
        std::string(argv[2]),
        [&](OVNInstallerHelperToolClient::Text error) { broker.set_value(error.value_or("ok")); });
    std::cout << "broker " << broker.get_future().get() << std::endl;
    platform::foundation::Value::Array arguments{
        platform::foundation::Value(std::string("--ui")),
        platform::foundation::Value(std::string("--notificationId")),
        platform::foundation::Value(std::string("1234-abcd"))};
    std::promise<std::string> launched;
    client->launch(std::string("com.orvane.bootstrap.helper"),
                   platform::foundation::Value(arguments), std::string(argv[3]), std::nullopt, 0,
                   [&](bool success, OVNInstallerHelperToolClient::Text error) {
                     launched.set_value(success ? "ok" : error.value_or("(null)"));
                   });
    std::cout << "launched " << launched.get_future().get() << std::endl;
  }
  return 0;
}
