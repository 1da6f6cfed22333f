#pragma once

// What the supervisor's test jobs answer: who they are.

#include <cstdint>
#include <string>

#include "platform/xpc/XPC.h"

namespace platform::launchd::testing {

class JobTestProtocol {
 public:
  static constexpr const char* kProtocolName = "JobTestProtocol";
  static void describeOperations(platform::xpc::ProtocolTable<JobTestProtocol>& t);
  virtual ~JobTestProtocol() = default;
  // The job's pid, effective uid and inherited-sockets variable as it is now ("" when unset).
  virtual void whoami(platform::xpc::Reply<std::int64_t, std::int64_t, std::string> reply) = 0;
  // Answers, then the job ends with status 0.
  virtual void quit(platform::xpc::Reply<> reply) = 0;
};

class JobTestProxy : public JobTestProtocol, public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void whoami(platform::xpc::Reply<std::int64_t, std::int64_t, std::string> r) override {
    invoke("whoamiWithReply:", std::move(r));
  }
  void quit(platform::xpc::Reply<> r) override { invoke("quitWithReply:", std::move(r)); }
};

inline void JobTestProtocol::describeOperations(platform::xpc::ProtocolTable<JobTestProtocol>& t) {
  t.add("whoamiWithReply:", &JobTestProtocol::whoami)
      .add("quitWithReply:", &JobTestProtocol::quit)
      .proxy<JobTestProxy>();
}

}  // namespace platform::launchd::testing
