#pragma once

// The job supervisor's control service, spoken by launchctl and the job blessing. Only root
// peers are accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/xpc/XPC.h"

namespace platform::launchd {

// The control service's name (a named XPC service in the runtime directory).
inline constexpr const char* kLaunchdControlServiceName = "com.orvane.launchd.control";

class LaunchdControlProtocol {
 public:
  static constexpr const char* kProtocolName = "LaunchdControlProtocol";
  static void describeOperations(platform::xpc::ProtocolTable<LaunchdControlProtocol>& t);
  virtual ~LaunchdControlProtocol() = default;

  // One launchctl command line (without the program name): its exit status, standard output
  // and standard error. Paths in it are absolute (launchctl resolves them).
  virtual void command(platform::foundation::Value arguments,
                       platform::xpc::Reply<std::int64_t, std::string, std::string> reply) = 0;
  // Blesses the helper `label` carried in the caller's bundle: an error code of
  // ServiceManagement.h (0 for success) and a text.
  virtual void bless(std::string label, platform::xpc::Reply<std::int64_t, std::string> reply) = 0;
};

class LaunchdControlProxy : public LaunchdControlProtocol, public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void command(platform::foundation::Value arguments,
               platform::xpc::Reply<std::int64_t, std::string, std::string> r) override {
    invoke("command:withReply:", arguments, std::move(r));
  }
  void bless(std::string label, platform::xpc::Reply<std::int64_t, std::string> r) override {
    invoke("blessHelper:withReply:", label, std::move(r));
  }
};

inline void LaunchdControlProtocol::describeOperations(
    platform::xpc::ProtocolTable<LaunchdControlProtocol>& t) {
  t.add("command:withReply:", &LaunchdControlProtocol::command)
      .add("blessHelper:withReply:", &LaunchdControlProtocol::bless)
      .proxy<LaunchdControlProxy>();
}

}  // namespace platform::launchd
