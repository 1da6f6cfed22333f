#include "platform/xpc/XPC.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/log/CaptureSink.h"
#include "platform/sys/Paths.h"
#include "platform/testing/TempRootTest.h"
#include "platform/xpc/Limits.h"
#include "platform/xpc/Socket.h"
#include "platform/xpc/XPCMessage.h"
#include "platform/xpc/tests/TestProtocol.h"

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;
using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::Value;
using testing::ExportingDelegate;
using testing::TestService;
using testing::XPCTestProtocol;

// A safety net only: every wait ends as soon as the awaited event happens.
constexpr auto kSafety = 20s;

template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(kSafety) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return f.get();
}

// Counts calls and lets a test wait for the first.
struct Once : std::enable_shared_from_this<Once> {
  std::atomic<int> count{0};
  std::promise<void> promise;
  // Holds the counter, so that a handler running after the test body is harmless.
  std::function<void()> handler() {
    return [self = shared_from_this()] {
      if (self->count++ == 0) self->promise.set_value();
    };
  }
  void wait() {
    auto f = promise.get_future();
    await(f);
  }
};

class XPCConnectionTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // The runtime directory, as a running system has it: some tests bind service sockets
    // themselves.
    platform::sys::runtimeDirectory();
    service = std::make_shared<TestService>();
    delegate = std::make_shared<ExportingDelegate>(service);
  }
  void TearDown() override {
    for (auto& c : clients) c->invalidate();
    delegate->invalidateAll();
    for (auto& l : listeners) l->invalidate();
  }

  std::shared_ptr<XPCListener> anonymous() {
    auto l = XPCListener::anonymousListener();
    l->setDelegate(delegate);
    EXPECT_TRUE(l->resume());
    listeners.push_back(l);
    return l;
  }
  std::shared_ptr<XPCListener> named(const std::string& name) {
    auto l = XPCListener::initWithMachServiceName(name);
    l->setDelegate(delegate);
    EXPECT_TRUE(l->resume());
    listeners.push_back(l);
    return l;
  }
  std::shared_ptr<XPCConnection> client(std::shared_ptr<XPCConnection> c) {
    c->setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<XPCTestProtocol>());
    clients.push_back(c);
    return c;
  }
  std::string echo(const std::shared_ptr<XPCConnection>& c, const std::string& text) {
    std::promise<std::string> p;
    auto f = p.get_future();
    auto proxy = c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>(
        [&p](const Error& e) { p.set_value("error " + std::to_string(e.code())); });
    proxy->echo(text, [&p](std::optional<std::string> s) { p.set_value(s.value_or("nil")); });
    return await(f);
  }

  std::shared_ptr<TestService> service;
  std::shared_ptr<ExportingDelegate> delegate;
  std::vector<std::shared_ptr<XPCListener>> listeners;
  std::vector<std::shared_ptr<XPCConnection>> clients;
};

TEST_F(XPCConnectionTest, CallsThroughAnEndpointReachTheExportedObjectAndAnswer) {
  auto listener = anonymous();
  auto c = client(XPCConnection::initWithListenerEndpoint(listener->endpoint()));
  c->resume();
  EXPECT_EQ(echo(c, "hello"), "echo: hello");

  // Values of several kinds, nil included, both ways.
  std::promise<std::pair<Value, std::int64_t>> p;
  auto f = p.get_future();
  c->remoteObjectProxy<XPCTestProtocol>()->combine(
      Value(Value::Dictionary{{"k", Value(Value::Array{1, "two"})}}), std::nullopt, 41,
      [&p](Value v, std::int64_t n) {
        p.set_value({v, n});
      });
  auto [value, number] = await(f);
  EXPECT_EQ(number, 42);
  EXPECT_EQ(value,
            Value(Value::Array{Value(Value::Dictionary{{"k", Value(Value::Array{1, "two"})}}),
                               Value("no data")}));

  // The peer is this very process, seen from both ends.
  EXPECT_EQ(c->processIdentifier(), ::getpid());
  ASSERT_EQ(delegate->accepted().size(), 1u);
  EXPECT_EQ(delegate->accepted()[0]->processIdentifier(), ::getpid());
  EXPECT_EQ(delegate->accepted()[0]->auditToken(),
            *platform::codesign::AuditToken::forPid(::getpid()));
}

// The packets of a one-way "oneWay:" call carrying `text`.
std::vector<Data> oneWayPackets(const std::string& text, std::uint64_t id) {
  platform::foundation::Coder arguments;
  arguments.encodeObject(Value(text), "0");
  Message m;
  m.kind = Message::Kind::Call;
  m.id = id;
  m.selector = "oneWay:";
  m.arguments = *arguments.encodedData();
  return packetsOfMessage(*encodeMessage(m));
}

// A checked client keeps a duplicate of its socket in a child (as after a fork, or a child that
// connected and then ran other code while its parent kept the socket): a message the child sends
// ends the connection before anything is delivered.
TEST_F(XPCConnectionTest, AMessageFromAnotherProcessThanThePeerEndsTheConnection) {
  auto listener = anonymous();
  auto endpoint = listener->endpoint();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  platform::foundation::FileDescriptor mine(sv[0]);
  int on = 1;
  ::setsockopt(mine.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));  // as every client does
  std::vector<platform::foundation::FileDescriptor> theirs;
  theirs.emplace_back(sv[1]);
  std::string why;
  ASSERT_TRUE(detail::sendPackets(endpoint->descriptor(), {Data{0}}, theirs, &why)) << why;
  theirs.clear();
  detail::PacketBuffer hello;
  std::vector<platform::foundation::FileDescriptor> none;
  ASSERT_EQ(detail::receivePacket(mine.get(), hello, none, nullptr, &why, true),
            detail::ReceiveResult::Packet);

  ASSERT_TRUE(detail::sendPackets(mine.get(), oneWayPackets("mine", 1), {}, &why)) << why;
  auto forged = oneWayPackets("forged", 2);
  pid_t child = ::fork();
  if (child == 0) {
    // Not even turning the credentials off on the shared socket hides the sender.
    int off = 0;
    ::setsockopt(mine.get(), SOL_SOCKET, SO_PASSCRED, &off, sizeof(off));
    std::string ignored;
    detail::sendPackets(mine.get(), forged, {}, &ignored);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // May fail already: the service may have closed the connection.
  detail::sendPackets(mine.get(), oneWayPackets("after", 3), {}, &why);

  // The service closes the connection: the socket reads its end.
  pollfd p{mine.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafety).count())), 1);
  detail::PacketBuffer packet;
  EXPECT_EQ(detail::receivePacket(mine.get(), packet, none, nullptr, &why, true),
            detail::ReceiveResult::Closed);
  EXPECT_EQ(service->oneWayTexts(), std::vector<std::string>{"mine"});
}

// A user's connections beyond the limit are refused with a log line; the others keep working,
// and a place that frees up is taken again.
TEST_F(XPCConnectionTest, ConnectionsPerUserAreLimited) {
  platform::log::CaptureSink capture;
  XPCConnection::setConnectionsPerUserLimit(2);
  auto listener = anonymous();
  auto first = client(XPCConnection::initWithListenerEndpoint(listener->endpoint()));
  auto second = client(XPCConnection::initWithListenerEndpoint(listener->endpoint()));
  first->resume();
  second->resume();
  EXPECT_EQ(echo(first, "1"), "echo: 1");
  EXPECT_EQ(echo(second, "2"), "echo: 2");
  auto third = client(XPCConnection::initWithListenerEndpoint(listener->endpoint()));
  third->resume();
  EXPECT_EQ(echo(third, "3").rfind("error ", 0), 0u);
  EXPECT_TRUE(capture.waitFor(
      [](const std::vector<platform::log::Record>& records) {
        return std::any_of(records.begin(), records.end(), [](const auto& r) {
          return r.message.find("connections already") != std::string::npos;
        });
      },
      kSafety));
  EXPECT_EQ(echo(first, "still"), "echo: still");

  // The server lets go of the first: its place is free again.
  Once ended;
  auto endedShared = std::make_shared<Once>();
  auto accepted = delegate->accepted();
  ASSERT_EQ(accepted.size(), 2u);
  accepted[0]->setInvalidationHandler(endedShared->handler());
  accepted[0]->invalidate();
  endedShared->wait();
  auto fourth = client(XPCConnection::initWithListenerEndpoint(listener->endpoint()));
  fourth->resume();
  EXPECT_EQ(echo(fourth, "4"), "echo: 4");
  XPCConnection::setConnectionsPerUserLimit(XPCConnection::kDefaultConnectionsPerUser);
}

// Threads of this process now.
std::size_t processThreads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many connections, each held open after a call: the threads of the process stay as they were
// (give or take the read loop's few workers), and every connection still answers.
TEST_F(XPCConnectionTest, ManyConnectionsHoldNoThreadEach) {
  auto listener = anonymous();
  auto warmUp = client(XPCConnection::initWithListenerEndpoint(listener->endpoint()));
  warmUp->resume();
  ASSERT_EQ(echo(warmUp, "first"), "echo: first");
  const std::size_t before = processThreads();
  constexpr int kConnections = 200;  // both ends in this process: 400 connections
  std::vector<std::shared_ptr<XPCConnection>> held;
  for (int i = 0; i < kConnections; ++i) {
    held.push_back(client(XPCConnection::initWithListenerEndpoint(listener->endpoint())));
    held.back()->resume();
    ASSERT_EQ(echo(held.back(), std::to_string(i)), "echo: " + std::to_string(i));
  }
  const std::size_t after = processThreads();
  EXPECT_LT(after, before + 24) << before << " threads before, " << after << " after";
  EXPECT_EQ(echo(held.front(), "again"), "echo: again");
}

// Handlers that block hold their workers. Beyond the usual number of workers the loop starts one
// more per stall bound while input waits that no worker takes, so a call on another connection
// (and its reply, read in this same process) still gets through.
TEST_F(XPCConnectionTest, HandlersThatBlockDoNotStarveOtherConnections) {
  struct Blocking : TestService {
    std::shared_future<void> released;
    void echo(std::string text, Reply<std::optional<std::string>> reply) override {
      if (text == "block") released.wait_for(kSafety);
      reply("echo: " + text);
    }
  };
  std::promise<void> release;
  auto blocking = std::make_shared<Blocking>();
  blocking->released = release.get_future().share();
  auto blockingDelegate = std::make_shared<ExportingDelegate>(blocking);
  auto listener = XPCListener::anonymousListener();
  listener->setDelegate(blockingDelegate);
  ASSERT_TRUE(listener->resume());
  listeners.push_back(listener);

  // More blocked handlers than the usual number of workers on any machine this runs on.
  const int blocked = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 4;
  // Held by the replies themselves: the last may still run as the test ends.
  struct Replies {
    std::atomic<int> answered{0};
    int expected = 0;
    std::promise<void> all;
  };
  auto replies = std::make_shared<Replies>();
  replies->expected = blocked;
  for (int i = 0; i < blocked; ++i) {
    auto c = client(XPCConnection::initWithListenerEndpoint(listener->endpoint()));
    c->resume();
    c->remoteObjectProxy<XPCTestProtocol>()->echo("block", [replies](std::optional<std::string>) {
      if (++replies->answered == replies->expected) replies->all.set_value();
    });
  }
  auto other = client(XPCConnection::initWithListenerEndpoint(listener->endpoint()));
  other->resume();
  EXPECT_EQ(echo(other, "free"), "echo: free");
  EXPECT_EQ(replies->answered, 0);
  release.set_value();
  auto done = replies->all.get_future();
  await(done);
  blockingDelegate->invalidateAll();
}

// A raw client connected through the endpoint, past the listener's hello.
platform::foundation::FileDescriptor rawClient(const std::shared_ptr<XPCListenerEndpoint>& e) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  platform::foundation::FileDescriptor mine(sv[0]);
  int on = 1;  // as every client does: its packets carry credentials from the first on
  ::setsockopt(mine.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  std::vector<platform::foundation::FileDescriptor> theirs;
  theirs.emplace_back(sv[1]);
  std::string why;
  EXPECT_TRUE(detail::sendPackets(e->descriptor(), {Data{0}}, theirs, &why)) << why;
  detail::PacketBuffer hello;
  std::vector<platform::foundation::FileDescriptor> none;
  EXPECT_EQ(detail::receivePacket(mine.get(), hello, none, nullptr, &why, true),
            detail::ReceiveResult::Packet);
  return mine;
}

// True once the peer closed the raw client's connection.
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafety).count())) != 1)
    return false;
  detail::PacketBuffer packet;
  std::vector<platform::foundation::FileDescriptor> none;
  std::string why;
  return detail::receivePacket(fd, packet, none, nullptr, &why, true) ==
         detail::ReceiveResult::Closed;
}

// Unfinished messages of all connections count against one bound of the process: a peer whose
// packet would pass it is closed; the holder of the rest finishes its message, and messages of
// one packet go on whatever is held.
TEST_F(XPCConnectionTest, UnfinishedMessagesOfAllConnectionsShareOneBound) {
  platform::log::CaptureSink capture;
  auto listener = anonymous();
  auto big = oneWayPackets(std::string(200 * 1024, 'b'), 1);
  ASSERT_GE(big.size(), 4u);
  std::size_t held = 0;
  for (std::size_t i = 0; i + 1 < big.size(); ++i) held += big[i].size();
  XPCConnection::setProcessBufferLimit(held + big[0].size());

  // Polls a condition; the safety net ends it.
  auto waitUntil = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return condition();
  };

  auto holder = rawClient(listener->endpoint());
  std::string why;
  for (std::size_t i = 0; i + 1 < big.size(); ++i)
    ASSERT_TRUE(detail::sendPackets(holder.get(), {big[i]}, {}, &why)) << why;
  ASSERT_TRUE(waitUntil([&] { return detail::processBufferedBytes() == held; }))
      << detail::processBufferedBytes() << " held, not " << held;

  // One more packet fits, the second does not: that connection goes.
  auto over = rawClient(listener->endpoint());
  auto second = oneWayPackets(std::string(200 * 1024, 'o'), 1);
  ASSERT_TRUE(detail::sendPackets(over.get(), {second[0], second[1]}, {}, &why)) << why;
  EXPECT_TRUE(closedByPeer(over.get()));
  EXPECT_TRUE(capture.waitFor(
      [](const std::vector<platform::log::Record>& records) {
        return std::any_of(records.begin(), records.end(), [](const auto& r) {
          return r.message.find("hold the most it buffers") != std::string::npos;
        });
      },
      kSafety));

  // A message of one packet is served meanwhile; the holder finishes, and its bytes are free.
  auto c = client(XPCConnection::initWithListenerEndpoint(listener->endpoint()));
  c->resume();
  EXPECT_EQ(echo(c, "small"), "echo: small");
  ASSERT_TRUE(detail::sendPackets(holder.get(), {big.back()}, {}, &why)) << why;
  ASSERT_TRUE(waitUntil([&] { return !service->oneWayTexts().empty(); }));
  EXPECT_EQ(service->oneWayTexts(), std::vector<std::string>{std::string(200 * 1024, 'b')});
  EXPECT_TRUE(waitUntil([] { return detail::processBufferedBytes() == 0; }));
  XPCConnection::setProcessBufferLimit(XPCConnection::kDefaultProcessBufferBytes);
}

// The first peer's check never ends (until the test lets it): the next peer is still checked
// and served meanwhile.
class StallingFirstCheck : public XPCListenerDelegate {
 public:
  explicit StallingFirstCheck(std::shared_ptr<ExportingDelegate> next) : next_(std::move(next)) {}
  bool shouldAcceptNewConnection(const std::shared_ptr<XPCListener>& l,
                                 const std::shared_ptr<XPCConnection>& c) override {
    if (first_.exchange(false)) {
      stalled_.set_value();
      release_.wait();
      return false;
    }
    return next_->shouldAcceptNewConnection(l, c);
  }
  std::promise<void> stalled_;
  std::shared_future<void> release_;

 private:
  std::atomic<bool> first_{true};
  std::shared_ptr<ExportingDelegate> next_;
};

TEST_F(XPCConnectionTest, ASlowPeerCheckDelaysNoOtherPeer) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "anonymous");
    auto stalling = std::make_shared<StallingFirstCheck>(delegate);
    std::promise<void> release;
    stalling->release_ = release.get_future().share();
    auto l = named ? XPCListener::initWithMachServiceName("com.orvane.test.slowcheck")
                   : XPCListener::anonymousListener();
    l->setDelegate(stalling);
    ASSERT_TRUE(l->resume());
    listeners.push_back(l);
    auto connect = [&] {
      return client(named ? XPCConnection::initWithMachServiceName("com.orvane.test.slowcheck")
                          : XPCConnection::initWithListenerEndpoint(l->endpoint()));
    };
    auto stalled = connect();
    stalled->resume();
    // Sent before the check ends: a call made after the refusal would connect by name again
    // (and be served by the second check).
    std::promise<std::string> refused;
    auto answer = refused.get_future();
    stalled
        ->remoteObjectProxyWithErrorHandler<XPCTestProtocol>(
            [&refused](const Error& e) { refused.set_value("error " + std::to_string(e.code())); })
        ->echo("refused",
               [&refused](std::optional<std::string> s) { refused.set_value(s.value_or("nil")); });
    auto f = stalling->stalled_.get_future();
    await(f);
    auto served = connect();
    served->resume();
    EXPECT_EQ(echo(served, "meanwhile"), "echo: meanwhile");
    release.set_value();
    EXPECT_EQ(await(answer).rfind("error ", 0), 0u);
    l->invalidate();
  }
}

// Every check of one user's connections stalls (until the test lets them go): that user holds
// at most its share of the check pool, so another user's connection is checked and served
// meanwhile; afterwards the stalled user's waiting connections are checked in turn.
class StallingUserChecks : public XPCListenerDelegate {
 public:
  StallingUserChecks(std::shared_ptr<ExportingDelegate> next, uid_t stalled)
      : next_(std::move(next)), stalled_(stalled) {}
  bool shouldAcceptNewConnection(const std::shared_ptr<XPCListener>& l,
                                 const std::shared_ptr<XPCConnection>& c) override {
    if (c->effectiveUserIdentifier() != stalled_) return next_->shouldAcceptNewConnection(l, c);
    {
      std::lock_guard lock(m_);
      ++checked_;
      mostAtOnce_ = std::max(mostAtOnce_, ++inCheck_);
    }
    changed_.notify_all();
    release_.wait();
    std::lock_guard lock(m_);
    --inCheck_;
    return false;
  }
  // The number of the stalled user's checks begun, once it is at least `count`.
  std::size_t waitForChecks(std::size_t count) {
    std::unique_lock lock(m_);
    EXPECT_TRUE(changed_.wait_for(lock, kSafety, [&] { return checked_ >= count; }));
    return checked_;
  }
  std::size_t mostAtOnce() {
    std::lock_guard lock(m_);
    return mostAtOnce_;
  }
  std::shared_future<void> release_;

 private:
  std::shared_ptr<ExportingDelegate> next_;
  const uid_t stalled_;
  std::mutex m_;
  std::condition_variable changed_;
  std::size_t checked_ = 0, inCheck_ = 0, mostAtOnce_ = 0;
};

TEST_F(XPCConnectionTest, OneUsersSlowChecksLeaveTheCheckPoolToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as the user nobody";
  ASSERT_EQ(::chmod(tempRoot().root().c_str(), 0755), 0);  // nobody reaches the runtime folder
  const std::string name = "com.orvane.test.fairchecks";
  auto stalling = std::make_shared<StallingUserChecks>(delegate, 65534);
  std::promise<void> release;
  stalling->release_ = release.get_future().share();
  auto l = XPCListener::initWithMachServiceName(name);
  l->setDelegate(stalling);
  ASSERT_TRUE(l->resume());
  listeners.push_back(l);

  // Twice as many connections of nobody as the pool has threads; each child keeps its socket
  // open until the pipe closes.
  const std::size_t flood = 2 * XPCListener::kMaximumConcurrentOffers;
  const std::string path = XPCListener::socketPathForService(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < flood; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(hold[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
      int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        ::_exit(91);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  ::close(hold[0]);

  const std::size_t share = XPCListener::kMaximumOffersPerUser;
  EXPECT_GE(stalling->waitForChecks(share), share);
  auto served = client(XPCConnection::initWithMachServiceName(name));
  served->resume();
  EXPECT_EQ(echo(served, "meanwhile"), "echo: meanwhile");
  EXPECT_EQ(stalling->mostAtOnce(), share);

  release.set_value();
  EXPECT_EQ(stalling->waitForChecks(flood), flood);
  EXPECT_LE(stalling->mostAtOnce(), share);
  ::close(hold[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(XPCConnectionTest, EndpointsTravelInsideMessagesAndStillConnect) {
  auto keeper = anonymous();
  auto target = anonymous();
  auto c = client(XPCConnection::initWithListenerEndpoint(keeper->endpoint()));
  c->resume();
  auto proxy = c->remoteObjectProxy<XPCTestProtocol>();
  std::promise<void> kept;
  auto kf = kept.get_future();
  proxy->keepEndpoint(target->endpoint(), [&kept] { kept.set_value(); });
  await(kf);
  std::promise<std::shared_ptr<XPCListenerEndpoint>> fetched;
  auto ff = fetched.get_future();
  proxy->fetchEndpoint(
      [&fetched](std::shared_ptr<XPCListenerEndpoint> e) { fetched.set_value(e); });
  auto endpoint = await(ff);
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(endpoint->isEqual(*target->endpoint()));
  EXPECT_FALSE(endpoint->isEqual(*keeper->endpoint()));

  auto through = client(XPCConnection::initWithListenerEndpoint(endpoint));
  through->resume();
  EXPECT_EQ(echo(through, "again"), "echo: again");
}

TEST_F(XPCConnectionTest, NamedServicesConnectByName) {
  named("com.orvane.test.named");
  auto c = client(
      XPCConnection::initWithMachServiceName("com.orvane.test.named", NSXPCConnectionPrivileged));
  c->resume();
  EXPECT_EQ(echo(c, "x"), "echo: x");
  EXPECT_EQ(c->processIdentifier(), ::getpid());
  EXPECT_EQ(c->serviceName(), "com.orvane.test.named");
}

// A descriptor handed over for a service is adopted only when it is that service's listening
// socket; anything else is ignored (the listener binds itself) and the claim leaves the
// environment either way, other services' entries staying.
TEST_F(XPCConnectionTest, HandedOverDescriptorsThatAreNotTheServiceSocketAreIgnored) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  int elsewhere = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);  // listening, at another path
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string other = XPCListener::socketPathForService("com.orvane.test.other");
  std::strncpy(addr.sun_path, other.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(elsewhere, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(elsewhere, 4), 0);
  int unbound = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const std::vector<std::pair<const char*, int>> cases = {{"a pipe", pipeEnds[0]},
                                                          {"a socket at another path", elsewhere},
                                                          {"an unbound socket", unbound}};
  int round = 0;
  for (const auto& [what, fd] : cases) {
    const std::string name = "com.orvane.test.handed" + std::to_string(round++);
    const std::string claim = name + "=" + std::to_string(fd) + ",com.orvane.test.kept=99";
    ::setenv(XPCListener::kInheritedSocketsVariable, claim.c_str(), 1);
    named(name);
    EXPECT_STREQ(::getenv(XPCListener::kInheritedSocketsVariable), "com.orvane.test.kept=99")
        << what;
    auto c = client(XPCConnection::initWithMachServiceName(name));
    c->resume();
    EXPECT_EQ(echo(c, what), std::string("echo: ") + what);
    EXPECT_GE(::fcntl(fd, F_GETFD), 0) << what << ": not ours to close";
  }
  ::unsetenv(XPCListener::kInheritedSocketsVariable);
  for (int fd : {pipeEnds[0], pipeEnds[1], elsewhere, unbound}) ::close(fd);
}

TEST_F(XPCConnectionTest, EveryRequestIsAnsweredExactlyOnce) {
  auto c = client(XPCConnection::initWithListenerEndpoint(anonymous()->endpoint()));
  c->resume();
  auto proxy = c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>(nullptr);

  // A reply block dropped unanswered reaches the caller as an error; one answered twice
  // reaches it once.
  std::atomic<int> replies{0}, errors{0};
  std::promise<std::int64_t> dropped;
  auto df = dropped.get_future();
  c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>([&](const Error& e) {
     errors++;
     dropped.set_value(e.code());
   })->drop([&] { replies++; });
  EXPECT_EQ(await(df), NSXPCConnectionReplyInvalid);

  std::promise<std::string> first;
  auto tf = first.get_future();
  proxy->twice([&](std::string s) {
    replies++;
    first.set_value(s);
  });
  EXPECT_EQ(await(tf), "first");
  // A later call's answer proves the second reply was not delivered before it.
  EXPECT_EQ(echo(c, "after"), "echo: after");
  EXPECT_EQ(replies.load(), 1);
  EXPECT_EQ(errors.load(), 1);
}

TEST_F(XPCConnectionTest, PeerGoingAwayFailsEachPendingCallOnceAndInvalidatesOnce) {
  auto c = client(XPCConnection::initWithListenerEndpoint(anonymous()->endpoint()));
  auto invalidated = std::make_shared<Once>(), interrupted = std::make_shared<Once>();
  c->setInvalidationHandler(invalidated->handler());
  c->setInterruptionHandler(interrupted->handler());
  c->resume();
  std::atomic<int> replies{0}, errors{0};
  std::promise<void> bothFailed;
  for (int i = 0; i < 2; ++i) {
    c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>([&](const Error& e) {
       EXPECT_EQ(e.code(), NSXPCConnectionInvalid);
       if (++errors == 2) bothFailed.set_value();
     })->hold([&] { replies++; });
  }
  EXPECT_EQ(echo(c, "sync"), "echo: sync");  // both holds have arrived
  delegate->invalidateAll();
  service->releaseHeld();  // their reply blocks go after the connection ended: nothing is sent
  auto bf = bothFailed.get_future();
  await(bf);
  invalidated->wait();
  c->invalidate();  // idempotent: no second call
  EXPECT_EQ(echo(c, "late"), "error 4099");
  EXPECT_EQ(replies.load(), 0);
  EXPECT_EQ(errors.load(), 2);
  EXPECT_EQ(invalidated->count.load(), 1);
  EXPECT_EQ(interrupted->count.load(), 0);
}

TEST_F(XPCConnectionTest, NamedConnectionIsInterruptedAndConnectsAgain) {
  named("com.orvane.test.again");
  auto c = client(XPCConnection::initWithMachServiceName("com.orvane.test.again"));
  auto interrupted = std::make_shared<Once>(), invalidated = std::make_shared<Once>();
  c->setInterruptionHandler(interrupted->handler());
  c->setInvalidationHandler(invalidated->handler());
  c->resume();
  EXPECT_EQ(echo(c, "1"), "echo: 1");
  delegate->invalidateAll();
  interrupted->wait();
  EXPECT_EQ(echo(c, "2"), "echo: 2");
  EXPECT_EQ(invalidated->count.load(), 0);
  EXPECT_TRUE(c->isValid());
}

TEST_F(XPCConnectionTest, HandlerClearedBeforeInvalidateDoesNotRun) {
  auto c = client(XPCConnection::initWithListenerEndpoint(anonymous()->endpoint()));
  auto invalidated = std::make_shared<Once>();
  c->setInvalidationHandler(invalidated->handler());
  c->resume();
  EXPECT_EQ(echo(c, "a"), "echo: a");
  c->setInvalidationHandler(nullptr);
  c->invalidate();
  // Calls on an invalid connection fail through the error handler, never on the caller's stack.
  EXPECT_EQ(echo(c, "b"), "error 4099");
  EXPECT_EQ(invalidated->count.load(), 0);
}

TEST_F(XPCConnectionTest, UnreachableServicesAndGoneListenersInvalidate) {
  // No such service.
  auto none = client(XPCConnection::initWithMachServiceName("com.orvane.test.absent"));
  auto invalidated = std::make_shared<Once>();
  none->setInvalidationHandler(invalidated->handler());
  none->resume();
  EXPECT_EQ(echo(none, "x"), "error 4099");
  invalidated->wait();

  // An endpoint whose listener was invalidated.
  auto listener = anonymous();
  auto endpoint = listener->endpoint();
  listener->invalidate();
  EXPECT_EQ(listener->endpoint(), nullptr);
  auto gone = client(XPCConnection::initWithListenerEndpoint(endpoint));
  gone->resume();
  EXPECT_EQ(echo(gone, "y"), "error 4099");
}

TEST_F(XPCConnectionTest, PrivilegedConnectionRefusesAServerNotRunningAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a server as another user";
  std::string path = XPCListener::socketPathForService("com.orvane.test.unprivileged");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Bound by root, listening as nobody: the peer credentials are taken at listen.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0 || ::listen(fd, 4) != 0)
      ::_exit(1);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  auto privileged = client(XPCConnection::initWithMachServiceName("com.orvane.test.unprivileged",
                                                                  NSXPCConnectionPrivileged));
  privileged->resume();
  EXPECT_EQ(echo(privileged, "x"), "error 4099");
  EXPECT_FALSE(privileged->isValid());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(XPCConnectionTest, NamedListenerReplacesAStaleSocketButNotALiveServer) {
  // A socket file left by a server that died.
  std::string path = XPCListener::socketPathForService("com.orvane.test.stale");
  {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  named("com.orvane.test.stale");
  auto second = XPCListener::initWithMachServiceName("com.orvane.test.stale");
  Error error("", 0);
  EXPECT_FALSE(second->resume(&error));
  EXPECT_NE(error.localizedDescription().find("another process"), std::string::npos);
  for (const char* bad : {"", "..", "a/b"}) {
    EXPECT_FALSE(XPCListener::initWithMachServiceName(bad)->resume()) << bad;
  }
  auto c = client(XPCConnection::initWithMachServiceName("com.orvane.test.stale"));
  c->resume();
  EXPECT_EQ(echo(c, "live"), "echo: live");
  listeners[0]->invalidate();
  // The socket goes with the listener.
  // (The accepting thread removes it when it wakes; the deadline is only a safety net.)
  for (auto until = std::chrono::steady_clock::now() + kSafety;
       ::access(path.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// A raw client of a named service that sends one packet and reports whether the server closed.
bool serverClosesAfter(const std::string& path, const Data& packet) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // The server's hello comes first.
  char buf[4096];
  if (::recv(fd, buf, sizeof(buf), 0) <= 0) return false;
  (void)!::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  ::close(fd);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

Data packetOf(const Message& m) {
  Data bytes = *encodeMessage(m);
  bytes.insert(bytes.begin(), 0);
  return bytes;
}

TEST_F(XPCConnectionTest, GarbageOnTheSocketEndsThatConnectionOnly) {
  named("com.orvane.test.garbage");
  auto c = client(XPCConnection::initWithMachServiceName("com.orvane.test.garbage"));
  c->resume();
  EXPECT_EQ(echo(c, "before"), "echo: before");

  Message unknown;
  unknown.selector = "noSuchOperation:";
  unknown.wantsReply = true;
  Message badArguments;
  badArguments.selector = "echo:withReply:";
  badArguments.wantsReply = true;
  badArguments.arguments = {1, 2, 3};
  Message replyToNothing;
  replyToNothing.kind = Message::Kind::Reply;
  replyToNothing.id = 99;
  const std::vector<std::pair<const char*, Data>> cases = {
      {"bad header byte", Data{7, 'x'}},
      {"not a property list", Data{0, 'g', 'a', 'r', 'b', 'a', 'g', 'e'}},
      {"unknown operation", packetOf(unknown)},
      {"undecodable arguments", packetOf(badArguments)},
      {"reply to no call", packetOf(replyToNothing)},
  };
  std::string path = XPCListener::socketPathForService("com.orvane.test.garbage");
  for (const auto& [what, packet] : cases) {
    EXPECT_TRUE(serverClosesAfter(path, packet)) << what;
  }
  // The process and the other connection are untouched.
  EXPECT_EQ(echo(c, "after"), "echo: after");
}

TEST_F(XPCConnectionTest, OneWayCallsArriveInOrder) {
  auto c = client(XPCConnection::initWithListenerEndpoint(anonymous()->endpoint()));
  c->resume();
  auto proxy = c->remoteObjectProxy<XPCTestProtocol>();
  // Calls made before resume wait for it, in order.
  auto late = client(XPCConnection::initWithListenerEndpoint(anonymous()->endpoint()));
  late->remoteObjectProxy<XPCTestProtocol>()->oneWay("queued");
  // More than a reader's turn takes (64 packets) arrive at once: the rest is read in later
  // turns, nothing is lost, and the calls still run one at a time.
  constexpr int kCalls = 500;
  for (int i = 0; i < kCalls; ++i) proxy->oneWay(std::to_string(i));
  EXPECT_EQ(echo(c, "sync"), "echo: sync");
  auto texts = service->oneWayTexts();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(texts[i], std::to_string(i));
  EXPECT_FALSE(service->oneWayCallsOverlapped());
  late->resume();
  EXPECT_EQ(echo(late, "sync"), "echo: sync");
  EXPECT_EQ(service->oneWayTexts().back(), "queued");
}

TEST_F(XPCConnectionTest, LargeMessagesCrossInSeveralPackets) {
  auto c = client(XPCConnection::initWithListenerEndpoint(anonymous()->endpoint()));
  c->resume();
  std::string big(1024 * 1024, 'z');
  EXPECT_EQ(echo(c, big), "echo: " + big);
}

// A call and a wait on a dispatch group that its reply block leaves, as the product's callers
// make them; answers the thread the reply block ran on.
std::thread::id callAndWait(const std::shared_ptr<XPCTestProtocol>& proxy) {
  auto group = std::make_shared<dispatch::Group>();
  group->enter();
  std::thread::id ranOn;
  std::string answer;
  proxy->echo("x", [&, group](std::optional<std::string> s) {
    ranOn = std::this_thread::get_id();
    answer = s.value_or("nil");
    group->leave();
  });
  EXPECT_EQ(group->wait(dispatch::dispatchTime(dispatch::DISPATCH_TIME_NOW, kSafety)), 0);
  EXPECT_EQ(answer, "echo: x");
  return ranOn;
}

// The system call that thread `tid` of this process waits in, or -1 while it runs.
long blockedInSyscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  return first.empty() || first == "running" ? -1 : std::stol(first);
}

TEST_F(XPCConnectionTest, ACallerThatWaitsOnAGroupReadsItsReplyItself) {
  auto c = client(XPCConnection::initWithListenerEndpoint(anonymous()->endpoint()));
  c->resume();
  EXPECT_EQ(echo(c, "ready"), "echo: ready");
  const auto self = std::this_thread::get_id();
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // One call, answered (the error of a reply block dropped unanswered) once it is held and the
  // caller sleeps: in ppoll on its connection's socket when it reads the answer itself, else in
  // the group's condition. True when the answer ran on the caller.
  auto answeredOnCaller = [&](bool readsItself) {
    auto group = std::make_shared<dispatch::Group>();
    group->enter();
    std::thread::id ranOn;
    c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>([&, group](const Error&) {
       ranOn = std::this_thread::get_id();
       group->leave();
     })->hold([] {});
    std::thread releaser([&] {
      const auto deadline = std::chrono::steady_clock::now() + kSafety;
      auto sleeping = [&] {
        const long call = blockedInSyscall(tid);
        return call == SYS_ppoll || (!readsItself && call == SYS_futex);
      };
      while ((service->heldCount() == 0 || !sleeping()) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      service->releaseHeld();
    });
    EXPECT_EQ(group->wait(dispatch::dispatchTime(dispatch::DISPATCH_TIME_NOW, kSafety)), 0);
    releaser.join();
    return ranOn == self;
  };
  // A worker still in its turn (the last reply's) answers and the caller sleeps as before; once
  // the caller has had the turn, no worker has it and the caller reads each of its answers.
  bool once = false;
  for (int i = 0; i < 50 && !once; ++i) once = answeredOnCaller(false);
  ASSERT_TRUE(once);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answeredOnCaller(true));
  // Inside a queue's block the reply block runs on a worker (it could sync onto that queue).
  std::thread::id onQueue;
  dispatch::Queue::serial("test.caller")->sync([&] {
    onQueue = callAndWait(c->remoteObjectProxy<XPCTestProtocol>());
  });
  EXPECT_NE(onQueue, self);
  // Between calls the connection is the workers' again.
  EXPECT_EQ(echo(c, "after"), "echo: after");
}

// A call whose sender waited for it some other way (a semaphore here; a condition in
// NSConnection) and gave up leaves nothing behind: a later wait on an unrelated group sleeps and
// the old call's answer runs on a worker, not on the thread that waits for something else.
TEST_F(XPCConnectionTest, ACallWaitedForOtherwiseLeavesTheNextGroupWaitAlone) {
  auto c = client(XPCConnection::initWithListenerEndpoint(anonymous()->endpoint()));
  c->resume();
  EXPECT_EQ(echo(c, "ready"), "echo: ready");
  const auto self = std::this_thread::get_id();
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // A held call; the future tells on which thread its answer (the error of a reply block
  // dropped unanswered) ran.
  auto heldCall = [&] {
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    std::shared_future<std::thread::id> on = ran->get_future().share();
    c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>([ran](const Error&) {
       ran->set_value(std::this_thread::get_id());
     })->hold([] {});
    return on;
  };
  // Waits on a group of its own that another thread leaves once the held call, released when
  // this thread sleeps, has been answered. True when the answer ran on this thread.
  auto answeredOnCaller = [&](const std::shared_future<std::thread::id>& on) {
    auto group = std::make_shared<dispatch::Group>();
    group->enter();
    std::thread releaser([&] {
      const auto deadline = std::chrono::steady_clock::now() + kSafety;
      auto sleeping = [&] {
        const long call = blockedInSyscall(tid);
        return call == SYS_ppoll || call == SYS_futex;
      };
      while ((service->heldCount() == 0 || !sleeping()) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      service->releaseHeld();
      on.wait_for(kSafety);
      group->leave();
    });
    EXPECT_EQ(group->wait(dispatch::dispatchTime(dispatch::DISPATCH_TIME_NOW, kSafety)), 0);
    releaser.join();
    return on.wait_for(0s) == std::future_status::ready && on.get() == self;
  };
  // First the state in which a group wait reads its own reply (no worker in the connection's
  // turn), as the test above reaches it.
  bool readsItself = false;
  for (int i = 0; i < 50 && !readsItself; ++i) readsItself = answeredOnCaller(heldCall());
  ASSERT_TRUE(readsItself);
  // Now a call waited for on a semaphore that gives up at once, then a wait on another group.
  auto on = heldCall();
  EXPECT_NE(dispatch::Semaphore(0).wait(dispatch::DISPATCH_TIME_NOW), 0);
  EXPECT_FALSE(answeredOnCaller(on));
  EXPECT_EQ(on.wait_for(0s), std::future_status::ready);
}

// A caller that read its reply leaves the socket unwatched for a moment (its next call takes it
// back for nothing); what arrives in between is still read and handled without another call.
TEST_F(XPCConnectionTest, WhatArrivesAfterACallerReadItsReplyIsStillHandled) {
  for (bool namedService : {false, true}) {
    SCOPED_TRACE(namedService ? "named" : "endpoint");
    auto c = client(
        namedService
            ? XPCConnection::initWithMachServiceName(named("com.orvane.test.parked")->serviceName())
            : XPCConnection::initWithListenerEndpoint(anonymous()->endpoint()));
    auto ended = std::make_shared<Once>();
    c->setInterruptionHandler(ended->handler());
    c->setInvalidationHandler(ended->handler());
    c->resume();
    auto proxy = c->remoteObjectProxy<XPCTestProtocol>();
    // Until the caller has read an answer itself (a worker still in its turn answers before).
    auto readByCaller = [&] {
      bool once = false;
      for (int i = 0; i < 50 && !once; ++i) once = callAndWait(proxy) == std::this_thread::get_id();
      return once;
    };
    ASSERT_TRUE(readByCaller());
    // A reply that no group waits for: a worker reads it.
    EXPECT_EQ(echo(c, "async"), "echo: async");
    ASSERT_TRUE(readByCaller());
    // The peer ends the connection while nobody calls.
    delegate->invalidateAll();
    ended->wait();
    listeners.back()->invalidate();
  }
}

TEST_F(XPCConnectionTest, AWaitThatReadsItsReplyStillEndsForItsGroupDeadlineAndConnection) {
  auto c = client(XPCConnection::initWithListenerEndpoint(anonymous()->endpoint()));
  c->resume();
  auto proxy = c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>(nullptr);
  auto after = [](auto d) { return dispatch::dispatchTime(dispatch::DISPATCH_TIME_NOW, d); };

  // No answer: the wait ends at its deadline and gives the connection back to the workers.
  auto unanswered = std::make_shared<dispatch::Group>();
  unanswered->enter();
  proxy->hold([] {});
  EXPECT_NE(unanswered->wait(after(50ms)), 0);
  EXPECT_EQ(echo(c, "after"), "echo: after");

  // The group emptied by another thread while the caller reads its connection.
  auto elsewhere = std::make_shared<dispatch::Group>();
  elsewhere->enter();
  proxy->hold([] {});
  std::thread leaver([elsewhere] { elsewhere->leave(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(elsewhere->wait(after(kSafety)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSafety / 2);
  leaver.join();

  // The connection ended by another thread: the caller fails its call once and returns.
  auto failed = std::make_shared<dispatch::Group>();
  failed->enter();
  std::atomic<int> errors{0};
  std::int64_t code = 0;
  c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>([&, failed](const Error& e) {
     code = e.code();
     errors++;
     failed->leave();
   })->hold([] {});
  std::thread ender([c] { c->invalidate(); });
  EXPECT_EQ(failed->wait(after(kSafety)), 0);
  ender.join();
  EXPECT_EQ(code, NSXPCConnectionInvalid);
  EXPECT_EQ(errors.load(), 1);
}

}  // namespace
}  // namespace platform::xpc
