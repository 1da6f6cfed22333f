// Round trips between two processes: a raw SOCK_SEQPACKET ping-pong (the floor) against an XPC
// call with a small payload and its reply, over a named service. Prints latency and calls per
// second of both and the ratio.
//
//   ORV_BENCH_XPC_CALLS  round trips per run (default 20000)

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "bench/BenchSupport.h"
#include "platform/xpc/XPC.h"

namespace {

using namespace platform::xpc;

constexpr int kRounds = 3;
constexpr std::size_t kPayload = 64;

class BenchProtocol {
 public:
  static constexpr const char* kProtocolName = "BenchProtocol";
  static void describeOperations(ProtocolTable<BenchProtocol>& t);
  virtual ~BenchProtocol() = default;
  virtual void ping(platform::foundation::Data payload, Reply<platform::foundation::Data> reply) = 0;
};

class BenchProxy : public BenchProtocol, public RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void ping(platform::foundation::Data payload, Reply<platform::foundation::Data> r) override {
    invoke("ping:withReply:", payload, std::move(r));
  }
};

void BenchProtocol::describeOperations(ProtocolTable<BenchProtocol>& t) {
  t.add("ping:withReply:", &BenchProtocol::ping).proxy<BenchProxy>();
}

class Echo : public BenchProtocol {
 public:
  void ping(platform::foundation::Data payload, Reply<platform::foundation::Data> reply) override {
    reply(payload);
  }
};

class Accept : public XPCListenerDelegate {
 public:
  bool shouldAcceptNewConnection(const std::shared_ptr<XPCListener>&,
                                 const std::shared_ptr<XPCConnection>& c) override {
    c->setExportedInterface(XPCInterface::interfaceWithProtocol<BenchProtocol>());
    c->setExportedObject(std::static_pointer_cast<BenchProtocol>(std::make_shared<Echo>()));
    c->resume();
    return true;
  }
};

double RawFloor(long calls) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) throw std::runtime_error("socketpair");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(sv[0]);
    char buf[kPayload];
    for (;;) {
      ssize_t n = ::recv(sv[1], buf, sizeof(buf), 0);
      if (n <= 0 || ::send(sv[1], buf, static_cast<std::size_t>(n), 0) != n) ::_exit(0);
    }
  }
  ::close(sv[1]);
  char buf[kPayload] = {};
  double best = bench::BestOf(kRounds, [&] {
    for (long i = 0; i < calls; ++i) {
      if (::send(sv[0], buf, sizeof(buf), 0) != static_cast<ssize_t>(sizeof(buf)) ||
          ::recv(sv[0], buf, sizeof(buf), 0) != static_cast<ssize_t>(sizeof(buf)))
        throw std::runtime_error("raw ping-pong failed");
    }
  });
  ::close(sv[0]);
  ::waitpid(child, nullptr, 0);
  return best;
}

double XPCCalls(long calls) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto delegate = std::make_shared<Accept>();
    auto listener = XPCListener::initWithMachServiceName("com.orvane.bench.xpc");
    listener->setDelegate(delegate);
    if (!listener->resume()) ::_exit(1);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("server did not start");
  ::close(ready[0]);

  auto connection = XPCConnection::initWithMachServiceName("com.orvane.bench.xpc");
  connection->setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<BenchProtocol>());
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler<BenchProtocol>(
      [](const platform::foundation::Error& e) {
        std::fprintf(stderr, "call failed: %s\n", e.localizedDescription().c_str());
        std::exit(1);
      });
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  platform::foundation::Data payload(kPayload, 0x5a);
  double best = bench::BestOf(kRounds, [&] {
    for (long i = 0; i < calls; ++i) {
      proxy->ping(payload, [&](platform::foundation::Data) {
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
      });
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done; });
      done = false;
    }
  });
  connection->invalidate();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return best;
}

}  // namespace

int main() {
  long calls = bench::EnvLong("ORV_BENCH_XPC_CALLS", 20000);
  bench::WorkDir root;
  ::setenv("ORV_ROOT", root.path().c_str(), 1);
  double raw = RawFloor(calls);
  double xpc = XPCCalls(calls);
  auto report = [calls](const char* what, double seconds) {
    std::printf("%-34s %8.2f us/round trip  %10.0f calls/s\n", what, seconds / calls * 1e6,
                calls / seconds);
  };
  std::printf("%ld round trips of %zu bytes, best of %d runs\n", calls, kPayload, kRounds);
  report("raw SOCK_SEQPACKET ping-pong", raw);
  report("XPC call and reply", xpc);
  std::printf("ratio (XPC / raw latency): %.2f\n", xpc / raw);
  return 0;
}
