// Round trips of a brokered call: a client finds a service through the broker daemon and calls it
// with a small payload, against a raw SOCK_SEQPACKET ping-pong between the same two processes
// (the floor). Prints latency and calls per second of both and the ratio. The program is signed
// by the build, and so are its forked broker and service (the same image).
//
//   ORV_BENCH_XPC_CALLS  round trips per run (default 20000)

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "broker/OVNOrvaneXPCHandler.h"
#include "foundation/OVNDispatchExtensions.h"
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "platform/sys/Paths.h"

namespace {

using namespace platform::xpc;
using platform::foundation::Data;

constexpr int kRounds = 3;
constexpr std::size_t kPayload = 64;
constexpr const char* kService = "com.orvane.bench.brokered";

class BrokeredBenchProtocol {
 public:
  static constexpr const char* kProtocolName = "BrokeredBenchProtocol";
  static void describeOperations(ProtocolTable<BrokeredBenchProtocol>& t);
  virtual ~BrokeredBenchProtocol() = default;
  virtual void ping(Data payload, Reply<Data> reply) = 0;
};

class BrokeredBenchProxy : public BrokeredBenchProtocol, public RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void ping(Data payload, Reply<Data> r) override {
    invoke("ping:withReply:", payload, std::move(r));
  }
};

void BrokeredBenchProtocol::describeOperations(ProtocolTable<BrokeredBenchProtocol>& t) {
  t.add("ping:withReply:", &BrokeredBenchProtocol::ping).proxy<BrokeredBenchProxy>();
}

class Echo : public BrokeredBenchProtocol {
 public:
  void ping(Data payload, Reply<Data> reply) override { reply(payload); }
};

// Forks a child that runs `role` and then waits to be killed; returns once it said it is ready.
template <class F>
pid_t forkRole(F role) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    role();
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("a child did not start");
  ::close(ready[0]);
  return child;
}

}  // namespace

int main() {
  long calls = bench::EnvLong("ORV_BENCH_XPC_CALLS", 20000);
  bench::WorkDir root;
  ::setenv("ORV_ROOT", root.path().c_str(), 1);
  // The build's development root is the vendor anchor of this root, as in the tests.
  std::filesystem::path anchors = platform::sys::path("/Library/Orvane/CodeSigning/Anchors");
  std::filesystem::create_directories(anchors);
  std::filesystem::copy_file(ORV_CODESIGN_ROOT, anchors / "development-root.pem");

  // Children first, while this process has no threads. The service child also answers the raw
  // ping-pong, so both measurements run between the same two processes.
  int raw[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, raw) != 0) throw std::runtime_error("socketpair");
  pid_t broker = forkRole([] {
    static auto handler = OVNOrvaneXPCHandler::initSingleton();
    if (!handler->isListening()) ::_exit(1);
  });
  pid_t service = forkRole([&] {
    ::close(raw[0]);
    OVNXPCServiceHelper::sharedHelper()->startService<BrokeredBenchProtocol>(
        kService, std::make_shared<Echo>());
    std::thread([fd = raw[1]] {
      char buf[kPayload];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0 || ::send(fd, buf, static_cast<std::size_t>(n), 0) != n) ::_exit(0);
      }
    }).detach();
  });
  ::close(raw[1]);

  char buf[kPayload] = {};
  double floor = bench::BestOf(kRounds, [&] {
    for (long i = 0; i < calls; ++i) {
      if (::send(raw[0], buf, sizeof(buf), 0) != static_cast<ssize_t>(sizeof(buf)) ||
          ::recv(raw[0], buf, sizeof(buf), 0) != static_cast<ssize_t>(sizeof(buf)))
        throw std::runtime_error("raw ping-pong failed");
    }
  });

  OVNXPCClientHelper helper;
  if (helper.connectAndWaitForFirstConnectionForService(
          kService, XPCInterface::interfaceWithProtocol<BrokeredBenchProtocol>(), 30) != 0) {
    std::fprintf(stderr, "the brokered service did not come up\n");
    ::kill(service, SIGKILL);
    ::kill(broker, SIGKILL);
    return 1;
  }
  auto proxy = std::dynamic_pointer_cast<BrokeredBenchProtocol>(
      helper.remoteObjectProxyForService(kService, [](const std::string& e) {
        std::fprintf(stderr, "call failed: %s\n", e.c_str());
        std::_Exit(1);
      }));
  // The caller waits as the product's clients do: a counted group that the reply block leaves.
  Data payload(kPayload, 0x5a);
  double brokered = bench::BestOf(kRounds, [&] {
    for (long i = 0; i < calls; ++i) {
      auto group = std::make_shared<platform::dispatch::Group>();
      dispatch_group_safe_enter(group);
      proxy->ping(payload, [group](Data) { dispatch_group_safe_leave(group); });
      dispatch_group_safe_wait(group, platform::dispatch::DISPATCH_TIME_FOREVER);
    }
  });

  ::kill(service, SIGKILL);
  ::kill(broker, SIGKILL);
  ::waitpid(service, nullptr, 0);
  ::waitpid(broker, nullptr, 0);
  auto report = [calls](const char* what, double seconds) {
    std::printf("%-34s %8.2f us/round trip  %10.0f calls/s\n", what, seconds / calls * 1e6,
                calls / seconds);
  };
  std::printf("%ld round trips of %zu bytes, best of %d runs\n", calls, kPayload, kRounds);
  report("raw SOCK_SEQPACKET ping-pong", floor);
  report("brokered XPC call and reply", brokered);
  std::printf("ratio (brokered / raw latency): %.2f\n", brokered / floor);
  std::fflush(stdout);
  // Detached XPC threads are still about; leave without static destruction.
  std::_Exit(0);
}
