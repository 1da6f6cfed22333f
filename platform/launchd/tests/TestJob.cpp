// A job for the supervisor's tests: serves JobTestProtocol on the Mach service named by its
// first argument (else XPC_SERVICE_NAME, which the supervisor sets). As a blessed helper it
// carries embedded property lists.

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "platform/launchd/tests/JobTestProtocol.h"
#include "platform/xpc/XPCListener.h"

namespace {

using platform::launchd::testing::JobTestProtocol;

// Publishes one Job object on a Mach service and keeps the process alive until a client calls
// quit. The listener hands each new connection to the Job, which exports itself on it; main
// meanwhile blocks on the promise returned here, which quit fulfils. The promise is allocated once
// and never destroyed, so a late call during process exit still finds it intact.
std::promise<void>& quitting() {
  static std::promise<void>& p = *new std::promise<void>();
  return p;
}

class Job : public JobTestProtocol, public platform::xpc::XPCListenerDelegate {
 public:
  void whoami(platform::xpc::Reply<std::int64_t, std::int64_t, std::string> reply) override {
    const char* handed = ::getenv(platform::xpc::XPCListener::kInheritedSocketsVariable);
    reply(::getpid(), ::geteuid(), handed ? handed : "");
  }
  void quit(platform::xpc::Reply<> reply) override {
    // Replies before waking main, whose return ends the process.
    reply();
    // Repeated quit calls are harmless: a second set_value would throw.
    std::call_once(once_, [] { quitting().set_value(); });
  }
  bool shouldAcceptNewConnection(
      const std::shared_ptr<platform::xpc::XPCListener>&,
      const std::shared_ptr<platform::xpc::XPCConnection>& connection) override {
    connection->setExportedInterface(
        platform::xpc::XPCInterface::interfaceWithProtocol<JobTestProtocol>());
    connection->setExportedObject<JobTestProtocol>(self_.lock());
    connection->resume();
    return true;
  }
  // Weak, because an owning pointer to itself would keep the Job alive for ever.
  std::weak_ptr<Job> self_;

 private:
  std::once_flag once_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* named = argc > 1 ? argv[1] : ::getenv("XPC_SERVICE_NAME");
  if (!named) {
    std::cerr << "usage: launchd_test_job <service>\n";
    return 64;
  }
  auto job = std::make_shared<Job>();
  // Has to be set before the listener resumes, since accepting a connection locks self_.
  job->self_ = job;
  auto listener = platform::xpc::XPCListener::initWithMachServiceName(named);
  listener->setDelegate(job);
  platform::foundation::Error error("", 0);
  if (!listener->resume(&error)) {
    std::cerr << "launchd_test_job: " << error.localizedDescription() << "\n";
    return 3;
  }
  quitting().get_future().wait();
  return 0;
}
