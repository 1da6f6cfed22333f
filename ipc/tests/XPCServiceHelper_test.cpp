/*
 * Runs the service helper inside the test process, against a broker in a process of its own, and
 * checks how endpoints are posted, posted again and offered to peers. Posting happens in the
 * background, so the tests follow it through log lines gathered in capture_; changing a log text
 * in the helper breaks them. A posted endpoint is fetched back with serviceEndpoint and then
 * called from this process by echoThrough, or handed as a descriptor to a child process. Because
 * the service lives here, a good echo carries this process's own pid.
 */
#include "ipc/OVNXPCServiceHelper.h"
#include "ipc/Timing.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>

#include "ipc/OVNOrvaneXPCBroker.h"
#include "ipc/testing/BrokeredTest.h"
#include "ipc/testing/EchoTestProtocol.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/Wait.h"

namespace {

using platform::xpc::XPCConnection;
using platform::xpc::XPCInterface;
using Endpoint = OVNOrvaneXPCBroker::Endpoint;

class XPCServiceHelperTest : public BrokeredTest {
 protected:
  void TearDown() override { ipc::setTiming({}); }
  std::size_t count(const std::string& message) {
    auto all = capture_.messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  // Satisfied by n or more matches since the test began, so a wait for a second post asks for 2,
  // not for 1 more.
  bool waitForCount(const std::string& message, std::size_t n) {
    return capture_.waitFor(
        [&](const std::vector<platform::log::Record>& records) {
          return std::count_if(records.begin(), records.end(), [&](const auto& r) {
                   return r.message == message;
                 }) >= static_cast<long>(n);
        },
        kSafetyNet);
  }
  // The service's endpoint, as the broker daemon hands it out.
  Endpoint serviceEndpoint(const std::string& name) {
    // The callback refers to this local, so the function waits for the answer before it returns.
    std::promise<Endpoint> result;
    OVNOrvaneXPCBroker().requestListenerEndpointForService(
        name, [&](Endpoint listener, Endpoint, std::optional<std::string>) {
          // The second endpoint and the error text are dropped here; tests that use the endpoint
          // directly check it for null first.
          result.set_value(listener);
        });
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    return future.get();
  }
  // "reply <text>" or "error <text>" of one echo call from this process.
  std::string echoThrough(const Endpoint& endpoint, const std::string& text) {
    auto connection = XPCConnection::initWithListenerEndpoint(endpoint);
    // The interface is set before resume so that the connection is fully configured when it starts
    // to carry calls.
    connection->setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<EchoTestProtocol>());
    connection->resume();
    // A promise takes one value: the call is expected to end in either the error handler or the
    // reply, not both.
    std::promise<std::string> result;
    connection
        ->remoteObjectProxyWithErrorHandler<EchoTestProtocol>(
            [&](const auto& e) { result.set_value("error " + e.localizedDescription()); })
        ->echo(text, [&](std::optional<std::string> r) {
          // Unlike an empty string, "(nil)" keeps a missing reply apart from an empty one.
          result.set_value("reply " + r.value_or("(nil)"));
        });
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    connection->invalidate();
    return future.get();
  }
  // Compared for equality in waitForCount, so it has to match the helper's log text to the letter.
  std::string posted(const std::string& name) {
    return "Successfully post listener endpoint for the service '" + name + "'";
  }

  platform::log::CaptureSink capture_;
};

TEST_F(XPCServiceHelperTest, PostsBothEndpointsAndPostsAgainWhenTheBrokerRestarts) {
  const std::string name = "com.orvane.test.restart";
  auto broker = startBroker();
  auto helper = OVNXPCServiceHelper::create();
  helper->startService<EchoTestProtocol>(name, std::make_shared<EchoTestService>());
  // The first post must be finished before the broker is killed, or it could reach the new daemon
  // and blur what the second count proves.
  ASSERT_TRUE(waitForCount(posted(name), 1));

  broker->kill();
  broker = startBroker();
  ASSERT_TRUE(waitForCount(posted(name), 2));
  EXPECT_TRUE(capture_.contains(
      "Received Service Manager started notification. Re-register all listener endpoints."));
  // The control channel is never posted as a service of its own.
  for (const auto& m : capture_.messages())
    EXPECT_EQ(m.find(name + ".control' is"), std::string::npos) << m;

  // A client finds the service through the new daemon.
  auto client = startPeer({"client", name});
  // The client prints the pid of the process it reached, which is this one, as the helper runs
  // here.
  EXPECT_EQ(client->waitForLine("connected"), "connected " + std::to_string(::getpid()));
  helper->stopService(name);
}

TEST_F(XPCServiceHelperTest, FailedPostIsRetriedUntilTheServiceStops) {
  const std::string name = "com.orvane.test.retry";
  // No broker is started in this test, so each post fails and the retry path is taken.
  auto helper = OVNXPCServiceHelper::create();
  auto timing = ipc::timing();
  // Changes one field of the current timing, before startService, so that the very first retry
  // already uses the 20 ms delay.
  timing.serviceRetryDelay = std::chrono::milliseconds(20);
  ipc::setTiming(timing);
  const std::string failed = "Failed to post listener endpoint for the service '" + name + "'";
  helper->startService<EchoTestProtocol>(name, std::make_shared<EchoTestService>());
  ASSERT_TRUE(capture_.waitFor(
      [&](const auto& records) {
        // rfind(failed, 0) == 0 is a prefix test, since a reason may follow the text. Two failures
        // mean that at least one retry took place.
        return std::count_if(records.begin(), records.end(),
                             [&](const auto& r) { return r.message.rfind(failed, 0) == 0; }) >= 2;
      },
      kSafetyNet));
  // The observer is there although nothing was posted: it belongs to having a listener, not to a
  // successful post.
  EXPECT_TRUE(helper->notificationObserverRegistered());

  // A retry is still pending at this point; it must notice the stop and end the chain instead of
  // posting again.
  helper->stopService(name);
  EXPECT_TRUE(capture_.waitForMessage(
      "Service '" + name + "' is stopped. Stop posting listener endpoint.", kSafetyNet));
  EXPECT_FALSE(helper->notificationObserverRegistered());
  EXPECT_TRUE(
      capture_.contains("Removed notification observer since there are no more listeners."));

  // Starting after the last listener went has to register the observer anew.
  helper->startService<EchoTestProtocol>(name, std::make_shared<EchoTestService>());
  // Waits for the start to be processed on the helper's queue before the observer is looked at.
  helper->taskQueue()->sync([] {});
  EXPECT_TRUE(helper->notificationObserverRegistered());
  helper->stopService(name);
}

TEST_F(XPCServiceHelperTest, RegistrationRequestRepostsOnlyServicesOfThisProcess) {
  const std::string name = "com.orvane.test.request";
  auto broker = startBroker();
  auto helper = OVNXPCServiceHelper::create();
  helper->startService<EchoTestProtocol>(name, std::make_shared<EchoTestService>());
  ASSERT_TRUE(waitForCount(posted(name), 1));

  // The helper's own name goes last. Notifications arrive in order, so once its re-post is logged
  // the other two have been handled, and the checks that they left no trace mean something.
  for (const std::string& asked : {std::string("com.orvane.test.other"), name + ".control", name}) {
    OVNDistributedNotificationCenter::postNotificationName(
        kOVNXPCRegistrationRequestNotification,
        OVNDistributedNotificationCenter::UserInfo{{kOVNXPCRequestNameKey, asked}});
  }
  ASSERT_TRUE(waitForCount(posted(name), 2));
  // Exactly one: neither the ".control" name nor the unrelated one may count as a request for this
  // service.
  EXPECT_EQ(count("Received service update request for '" + name + "'"), 1u);
  EXPECT_FALSE(capture_.contains("Received service update request for 'com.orvane.test.other'"));
  EXPECT_FALSE(capture_.contains("Received service update request for '" + name + ".control'"));
  helper->stopService(name);
}

// Counts through the error_code overloads because entries under /proc can vanish during the walk.
// An error ends the loop with the count so far, 0 if the folder cannot be opened.
std::size_t entriesIn(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Anyone may post registration requests. A flood of them costs one re-post at a time: the
// broker's descriptors and threads stay flat and a client is served as usual.
TEST_F(XPCServiceHelperTest, FloodOfForgedRegistrationRequestsIsCoalesced) {
  const std::string name = "com.orvane.test.flood";
  auto broker = startBroker();
  auto helper = OVNXPCServiceHelper::create();
  helper->startService<EchoTestProtocol>(name, std::make_shared<EchoTestService>());
  ASSERT_TRUE(waitForCount(posted(name), 1));
  const std::string proc = "/proc/" + std::to_string(broker->pid());
  // Measured after the first post, so that what the broker needs for normal service is part of the
  // baseline.
  const std::size_t descriptorsBefore = entriesIn(proc + "/fd");
  const std::size_t threadsBefore = entriesIn(proc + "/task");

  constexpr int kForged = 2000;
  // Subscribed before the flood, so that a marker can be received as soon as the backlog has room.
  NotificationWaiter marker("com.orvane.test.flood.marker");
  for (int i = 0; i < kForged; ++i) {
    OVNDistributedNotificationCenter::postNotificationName(
        kOVNXPCRegistrationRequestNotification,
        OVNDistributedNotificationCenter::UserInfo{{kOVNXPCRequestNameKey, name}});
  }
  // Delivered after every request this process received (one delivery thread, in order). A
  // flooded observer misses what its backlog cannot hold, the marker too: it is posted again until
  // one arrives, which is once the flood has drained.
  const auto deadline = std::chrono::steady_clock::now() + kSafetyNet;
  bool drained = false;
  while (!drained && std::chrono::steady_clock::now() < deadline) {
    OVNDistributedNotificationCenter::postNotificationName("com.orvane.test.flood.marker");
    // Each round waits 200 ms at most and then posts a new marker, since an earlier one may have
    // been lost.
    drained = marker.waitFor(1, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(drained);
  // Lets the work that the last requests queued finish, so the counter read next is settled.
  helper->taskQueue()->sync([] {});
  // One post for each request would bring this to about 2001 with the first one; staying below 50
  // shows that requests arriving during a post are merged.
  EXPECT_LT(helper->postsStarted(), 50u);

  // A client is served, and the broker comes back to what it held before (the client's and the
  // last re-posts' connections close as their peers go: on a loaded machine not at once).
  EXPECT_EQ(echoThrough(serviceEndpoint(name), "hi"),
            "reply " + std::to_string(::getpid()) + ":hi");
  // The slack of 8 allows for connections still closing: from 20 descriptors before, up to 28
  // pass, while a leak for each request would go far beyond.
  EXPECT_TRUE(platform::testing::waitUntil(
      {}, [&] { return entriesIn(proc + "/fd") <= descriptorsBefore + 8; }, kSafetyNet))
      << entriesIn(proc + "/fd") << " descriptors, " << descriptorsBefore << " before the flood";
  EXPECT_TRUE(platform::testing::waitUntil(
      {}, [&] { return entriesIn(proc + "/task") <= threadsBefore + 8; }, kSafetyNet))
      << entriesIn(proc + "/task") << " threads, " << threadsBefore << " before the flood";
  helper->stopService(name);
}

TEST_F(XPCServiceHelperTest, AcceptsOnlyPeersSignedByTheMaker) {
  const std::string name = "com.orvane.test.peers";
  auto broker = startBroker();
  auto helper = OVNXPCServiceHelper::create();
  helper->startService<EchoTestProtocol>(name, std::make_shared<EchoTestService>());
  auto endpoint = serviceEndpoint(name);
  ASSERT_TRUE(endpoint);

  struct Case {
    // Empty means the peer program as it was built; otherwise a copy with the given signature is
    // started.
    std::optional<Signature> signature;
    bool accepted;
    bool injected = false;  // the maker's program with an attacker's library preloaded
  };
  // Four cases: the program as built is accepted; an unsigned copy, a copy signed by another team
  // and the built program with a preloaded library are refused.
  for (const Case& c : {Case{std::nullopt, true}, Case{Signature::Unsigned, false},
                        Case{Signature::ForeignTeam, false}, Case{std::nullopt, false, true}}) {
    auto program = c.signature ? copyOf(peerProgram(), *c.signature) : peerProgram();
    if (c.injected) {
      // The library hides itself from the program's start check; the peer check still sees it.
      ::setenv("LD_PRELOAD", platform::codesign::testing::injectedLibraryPath().c_str(), 1);
      ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    }
    // The child receives the endpoint's descriptor directly, so the broker plays no part and the
    // service's own check decides. It also inherits the environment set above, which is cleared
    // right afterwards to keep it from later children.
    auto peer = startPeer({"endpoint-echo", "hi"}, program, endpoint->descriptor());
    if (c.injected) {
      ::unsetenv("LD_PRELOAD");
      ::unsetenv("ASAN_OPTIONS");
    }
    auto line = peer->readLine();
    ASSERT_TRUE(line);
    // The log is not cleared between cases; the pid in the text ties a refusal to this peer.
    const std::string refusal = "Invalid codesign detected for pid '" +
                                std::to_string(peer->pid()) + "', drop the xpc connection.";
    if (c.accepted) {
      EXPECT_EQ(*line, "reply " + std::to_string(::getpid()) + ":hi");
      EXPECT_FALSE(capture_.contains(refusal));
    } else {
      // A refused peer still gets an answer to its call, in the form of an error from its side of
      // the connection.
      EXPECT_EQ(line->rfind("error ", 0), 0u) << *line;
      EXPECT_TRUE(capture_.contains(refusal));
    }
    // The peer ends well (no sanitizer report); the injected library is built without one.
    if (!c.injected) {
      EXPECT_EQ(peer->wait(), 0);
    }
  }
  helper->stopService(name);
}

// The vessel (BrokeredTest::driveVessel) through a service's endpoint: refused at the check,
// and its later call is never answered.
TEST_F(XPCServiceHelperTest, AProgramDrivenByAnotherUserIsRefused) {
  // Switching to another user needs root, so an ordinary run skips the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as the user nobody";
  const std::string name = "com.orvane.test.vessel";
  auto broker = startBroker();
  auto helper = OVNXPCServiceHelper::create();
  helper->startService<EchoTestProtocol>(name, std::make_shared<EchoTestService>());
  auto endpoint = serviceEndpoint(name);
  ASSERT_TRUE(endpoint);
  const std::string packet =
      callPacket("echo:withReply:", {platform::foundation::Value("vessel")}, true);
  for (const char* mode : {"stopped", "traced", "asleep"}) {
    SCOPED_TRACE(mode);
    // The expected refusal is passed as a function because it contains a pid that is known only
    // once the driver has started its process.
    const std::string answer = driveVessel(
        mode, "endpoint:3",
        [](const std::string& pid) {
          return "Invalid codesign detected for pid '" + pid + "', drop the xpc connection.";
        },
        packet, capture_, endpoint->descriptor());
    // The driver answers "skip: <reason>" when it cannot run a mode; substr(6) cuts off those six
    // characters. GTEST_SKIP returns from the test, so the remaining modes do not run.
    if (answer.rfind("skip: ", 0) == 0) GTEST_SKIP() << answer.substr(6);
    EXPECT_EQ(answer, "refused");
  }
  helper->stopService(name);
}

TEST_F(XPCServiceHelperTest, ConnectionHandlerDecidesAndConfiguresTheConnection) {
  auto broker = startBroker();
  auto helper = OVNXPCServiceHelper::create();
  auto service = std::make_shared<EchoTestService>();
  // With this variant the handler does what startService otherwise arranges: it sets the interface
  // and the object, resumes the connection, and accepts it by returning true.
  helper->startServiceWithConnectionHandler(
      "com.orvane.test.yes", [service](const std::shared_ptr<XPCConnection>& c) {
        c->setExportedInterface(XPCInterface::interfaceWithProtocol<EchoTestProtocol>());
        c->setExportedObject<EchoTestProtocol>(service);
        c->resume();
        return true;
      });
  helper->startServiceWithConnectionHandler(
      "com.orvane.test.no", [](const std::shared_ptr<XPCConnection>&) { return false; });

  EXPECT_EQ(echoThrough(serviceEndpoint("com.orvane.test.yes"), "hi"),
            "reply " + std::to_string(::getpid()) + ":hi");
  // Returning false refuses the connection, which the caller sees as an error instead of a reply.
  EXPECT_EQ(echoThrough(serviceEndpoint("com.orvane.test.no"), "hi").rfind("error ", 0), 0u);
  helper->stopService("com.orvane.test.yes");
  helper->stopService("com.orvane.test.no");
}

TEST_F(XPCServiceHelperTest, GarbageOnAServiceConnectionEndsThatConnectionOnly) {
  const std::string name = "com.orvane.test.garbage";
  auto broker = startBroker();
  auto helper = OVNXPCServiceHelper::create();
  helper->startService<EchoTestProtocol>(name, std::make_shared<EchoTestService>());
  auto endpoint = serviceEndpoint(name);
  ASSERT_TRUE(endpoint);

  // Connect by hand: one end of a fresh pair goes to the listener, garbage down the other.
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so the garbage below arrives as one whole packet.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  // The descriptor travels as ancillary data and needs at least one byte of ordinary data to ride
  // on; its value does not matter here.
  char zero = 0;
  iovec iov{&zero, 1};
  // Aligned because the CMSG macros read the buffer as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes: on 64-bit Linux 20 bytes
  // against 24 for one int.
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &pair[1], sizeof(int));
  // Returns 1 for the single data byte. The receiver gets its own duplicate of pair[1], so this
  // copy is closed next; left open, it would hide the service's close from the loop below.
  ASSERT_EQ(::sendmsg(endpoint->descriptor(), &msg, 0), 1);
  ::close(pair[1]);
  const char garbage[] = "\0this is no property list";
  // sizeof rather than strlen, which would stop at the leading zero byte and give 0; this sends 26
  // bytes, the terminator included.
  ASSERT_GT(::send(pair[0], garbage, sizeof garbage, 0), 0);

  bool closed = false;
  char buffer[65536];
  // Reads past anything the service sends before it hangs up. A result of 0 is an orderly close
  // and a negative one an error such as a reset; both count as closed.
  while (!closed) {
    pollfd p{pair[0], POLLIN, 0};
    // Bounds each wait, so a service that keeps the connection open fails the test instead of
    // hanging it.
    ASSERT_GT(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafetyNet).count())), 0);
    closed = ::recv(pair[0], buffer, sizeof buffer, 0) <= 0;
  }
  ::close(pair[0]);

  // The same listener must still take a new connection and answer on it.
  EXPECT_EQ(echoThrough(endpoint, "still here"),
            "reply " + std::to_string(::getpid()) + ":still here");
  helper->stopService(name);
}

}  // namespace
