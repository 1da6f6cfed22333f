// Round trips between two processes: a raw SOCK_SEQPACKET ping-pong (the floor) against an XPC
// call with a small payload and its reply, over a named service and over a connection made from
// an anonymous listener's endpoint (what a brokered call uses once the broker handed out the
// endpoint). Prints latency and calls per second of each and the ratios. Then the same with
// 32 clients at once (32 connections of one client process against one server, each calling
// in turn on its own thread) against 32 raw ping-pong pairs: the throughput, calls per second
// of all together, so that a change that trades latency for throughput shows.
//
//   ORV_BENCH_XPC_CALLS    round trips per run (default 20000; with 32 clients, per client an
//                          eighth of it)
//   ORV_BENCH_XPC_CLIENTS  0 leaves the 32-client part out (to count what one call costs, for
//                          instance under strace -c or callgrind)

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/dispatch/Group.h"
#include "platform/xpc/XPC.h"

namespace {

using namespace platform::xpc;

constexpr int kRounds = 3;
constexpr std::size_t kPayload = 64;
constexpr int kClients = 32;

class BenchProtocol {
 public:
  static constexpr const char* kProtocolName = "BenchProtocol";
  static void describeOperations(ProtocolTable<BenchProtocol>& t);
  virtual ~BenchProtocol() = default;
  virtual void ping(platform::foundation::Data payload,
                    Reply<platform::foundation::Data> reply) = 0;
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

// A measurement whose peer runs in its own process: `run` does the round trips once, `finish`
// stops the peer. The kinds are run in turn, round after round, so that a change of load on the
// machine touches each of them alike.
struct Trial {
  std::function<void()> run;
  std::function<void()> finish;
};

Trial RawFloor(long calls) {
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
  int fd = sv[0];
  return Trial{[fd, calls] {
                 char buf[kPayload] = {};
                 for (long i = 0; i < calls; ++i) {
                   if (::send(fd, buf, sizeof(buf), 0) != static_cast<ssize_t>(sizeof(buf)) ||
                       ::recv(fd, buf, sizeof(buf), 0) != static_cast<ssize_t>(sizeof(buf)))
                     throw std::runtime_error("raw ping-pong failed");
                 }
               },
               [fd, child] {
                 ::close(fd);  // the servers forked later hold copies: the child is told too
                 ::kill(child, SIGTERM);
                 ::waitpid(child, nullptr, 0);
               }};
}

// Runs body(i) on kClients threads at once.
void onClients(const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back(body, i);
  for (auto& t : threads) t.join();
}

// kClients raw ping-pong pairs, each with its own echoing process.
Trial RawPairs(long callsPerClient) {
  std::vector<int> fds;
  std::vector<pid_t> children;
  for (int i = 0; i < kClients; ++i) {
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
    fds.push_back(sv[0]);
    children.push_back(child);
  }
  return Trial{[fds, callsPerClient] {
                 onClients([&](int i) {
                   char buf[kPayload] = {};
                   for (long k = 0; k < callsPerClient; ++k) {
                     if (::send(fds[i], buf, sizeof(buf), 0) != static_cast<ssize_t>(sizeof(buf)) ||
                         ::recv(fds[i], buf, sizeof(buf), 0) != static_cast<ssize_t>(sizeof(buf)))
                       throw std::runtime_error("raw ping-pong failed");
                   }
                 });
               },
               [fds, children] {
                 for (int fd : fds) ::close(fd);
                 for (pid_t child : children) {
                   ::kill(child, SIGTERM);
                   ::waitpid(child, nullptr, 0);
                 }
               }};
}

// Sends one byte, with `fd` beside it when it is not -1.
bool sendReady(int socket, int fd) {
  char c = 'r';
  iovec iov{&c, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(h), &fd, sizeof(int));
  }
  return ::sendmsg(socket, &msg, 0) == 1;
}

// Waits for the byte; answers the descriptor that came with it, or -1.
int receiveReady(int socket) {
  char c;
  iovec iov{&c, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  if (::recvmsg(socket, &msg, 0) != 1) throw std::runtime_error("server did not start");
  cmsghdr* h = CMSG_FIRSTHDR(&msg);
  if (h == nullptr || h->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(h), sizeof(int));
  return fd;
}

enum class Link { Named, Endpoint };

struct Server {
  Link link;
  pid_t child;
  int endpoint;  // the listener's endpoint, or -1
};

// Forks the serving process. Every peer is forked before the first connection starts threads
// here, so that no child inherits a lock that some thread held.
Server StartServer(Link link) {
  int ready[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ready) != 0) throw std::runtime_error("socketpair");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto delegate = std::make_shared<Accept>();
    auto listener = link == Link::Named
                        ? XPCListener::initWithMachServiceName("com.orvane.bench.xpc")
                        : XPCListener::anonymousListener();
    listener->setDelegate(delegate);
    if (!listener->resume()) ::_exit(1);
    auto endpoint = link == Link::Endpoint ? listener->endpoint() : nullptr;
    if (!sendReady(ready[1], endpoint ? endpoint->descriptor() : -1)) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  int endpointFd = receiveReady(ready[0]);
  ::close(ready[0]);
  if ((link == Link::Endpoint) != (endpointFd >= 0)) throw std::runtime_error("no endpoint");
  return Server{link, child, endpointFd};
}

// One connection to the server and a synchronous call on it: the caller waits for the reply
// block as the product's callers do, on a dispatch group that the reply block leaves.
struct Caller {
  std::shared_ptr<XPCConnection> connection;
  std::shared_ptr<BenchProtocol> proxy;
  platform::foundation::Data payload = platform::foundation::Data(kPayload, 0x5a);

  Caller(const Server& server) {
    connection =
        server.link == Link::Named
            ? XPCConnection::initWithMachServiceName("com.orvane.bench.xpc")
            : XPCConnection::initWithListenerEndpoint(std::make_shared<XPCListenerEndpoint>(
                  platform::foundation::FileDescriptor(::dup(server.endpoint))));
    connection->setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<BenchProtocol>());
    connection->resume();
    proxy = connection->remoteObjectProxyWithErrorHandler<BenchProtocol>(
        [](const platform::foundation::Error& e) {
          std::fprintf(stderr, "call failed: %s\n", e.localizedDescription().c_str());
          std::exit(1);
        });
  }

  void call(long calls) {
    for (long i = 0; i < calls; ++i) {
      auto group = std::make_shared<platform::dispatch::Group>();
      group->enter();
      proxy->ping(payload, [group](platform::foundation::Data) { group->leave(); });
      group->wait(platform::dispatch::DISPATCH_TIME_FOREVER);
    }
  }
};

void stopServer(const Server& server) {
  ::kill(server.child, SIGTERM);
  ::waitpid(server.child, nullptr, 0);
  if (server.endpoint >= 0) ::close(server.endpoint);
}

Trial XPCCalls(long calls, const Server& server) {
  auto caller = std::make_shared<Caller>(server);
  return Trial{[caller, calls] { caller->call(calls); },
               [caller] { caller->connection->invalidate(); }};
}

// kClients connections to the server, each calling on its own thread.
Trial XPCClients(long callsPerClient, const Server& server) {
  auto callers = std::make_shared<std::vector<std::shared_ptr<Caller>>>();
  for (int i = 0; i < kClients; ++i) callers->push_back(std::make_shared<Caller>(server));
  return Trial{
      [callers, callsPerClient] { onClients([&](int i) { (*callers)[i]->call(callsPerClient); }); },
      [callers] {
        for (auto& c : *callers) c->connection->invalidate();
      }};
}

// Runs the trials in turn, round after round (each round starts with another kind, so none of
// them always runs first or last); the best time of each.
std::vector<double> measure(std::vector<Trial>& trials) {
  std::vector<double> best(trials.size(), 1e300);
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 0; k < trials.size(); ++k) {
      std::size_t i = (k + static_cast<std::size_t>(round)) % trials.size();
      best[i] = std::min(best[i], bench::BestOf(1, trials[i].run));
    }
  }
  return best;
}

}  // namespace

int main() {
  long calls = bench::EnvLong("ORV_BENCH_XPC_CALLS", 20000);
  const long perClient = std::max(1L, calls / 8);
  bench::WorkDir root;
  ::setenv("ORV_ROOT", root.path().c_str(), 1);
  // Every peer process is forked before the first connection starts threads here, so that no
  // child inherits a lock that some thread held.
  Trial raw = RawFloor(calls);
  Trial rawPairs = RawPairs(perClient);
  Server named = StartServer(Link::Named), anonymous = StartServer(Link::Endpoint);

  std::vector<Trial> single = {raw, XPCCalls(calls, named), XPCCalls(calls, anonymous)};
  const auto best = measure(single);
  const bool withClients = bench::EnvLong("ORV_BENCH_XPC_CLIENTS", 1) != 0;
  std::vector<Trial> many = {rawPairs};
  if (withClients) {
    many.push_back(XPCClients(perClient, named));
    many.push_back(XPCClients(perClient, anonymous));
  }
  const auto bestMany = withClients ? measure(many) : std::vector<double>{};
  for (Trial& t : single) t.finish();
  for (Trial& t : many) t.finish();
  stopServer(named);
  stopServer(anonymous);

  double floor = best[0], xpc = best[1], endpoint = best[2];
  auto report = [calls](const char* what, double seconds) {
    std::printf("%-34s %8.2f us/round trip  %10.0f calls/s\n", what, seconds / calls * 1e6,
                calls / seconds);
  };
  std::printf("%ld round trips of %zu bytes, best of %d runs\n", calls, kPayload, kRounds);
  report("raw SOCK_SEQPACKET ping-pong", floor);
  report("XPC call and reply", xpc);
  report("XPC call and reply, endpoint", endpoint);
  std::printf("ratio (XPC / raw latency): %.2f\n", xpc / floor);
  std::printf("ratio (XPC through an endpoint / raw latency): %.2f\n", endpoint / floor);

  if (!withClients) return 0;
  const double total = static_cast<double>(perClient) * kClients;
  auto throughput = [total](const char* what, double seconds) {
    std::printf("%-34s %10.0f calls/s\n", what, total / seconds);
  };
  std::printf("%d clients at once, %ld round trips each, best of %d runs\n", kClients, perClient,
              kRounds);
  throughput("raw ping-pong, 32 pairs", bestMany[0]);
  throughput("XPC, 32 connections", bestMany[1]);
  throughput("XPC through endpoints, 32 connections", bestMany[2]);
  std::printf("ratio (raw / XPC throughput): %.2f\n", bestMany[1] / bestMany[0]);
  std::printf("ratio (raw / XPC through endpoints throughput): %.2f\n", bestMany[2] / bestMany[0]);
  return 0;
}
