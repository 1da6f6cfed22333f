/*
 * Runs the notification center against two child processes, between centers within this process,
 * and against hand-made sockets that play dead or stuck observers. Inbox collects what the reader
 * threads deliver, and the tests wait on it. A center delivers in the order of arrival, so to show
 * that something did not come, a test posts a later notification, waits for that one and then
 * counts. Registered handlers point to an Inbox on the stack, so the tests end by removing their
 * observers.
 */
#include "platform/notify/DistributedNotificationCenter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/codesign/testing/ChildProcess.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

namespace platform::notify {
namespace {

using namespace std::chrono_literals;
using platform::foundation::Value;

// Collects notifications; waits (with a safety net only) for a number of them.
class Inbox {
 public:
  // Runs on the center's reader thread, hence the lock. The function keeps `this`, so the Inbox
  // must outlive the registration.
  DistributedNotificationCenter::Handler handler() {
    return [this](const Notification& n) {
      std::lock_guard lock(m_);
      got_.push_back(n);
      cv_.notify_all();
    };
  }
  // Returns a copy of all that came so far, which may be more than `count`; callers compare the
  // size to notice extras. A timeout fails the test but still returns.
  std::vector<Notification> waitFor(std::size_t count) {
    std::unique_lock lock(m_);
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return got_.size() >= count; })) << "timed out";
    return got_;
  }
  std::size_t size() {
    std::lock_guard lock(m_);
    return got_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Notification> got_;
};

class DistributedNotificationCenterTest : public platform::testing::TempRootTest {};

TEST_F(DistributedNotificationCenterTest, PostReachesObserversInTwoOtherProcesses) {
  using platform::codesign::testing::ChildProcess;
  ChildProcess first(NOTIFY_TEST_OBSERVER, {"com.orvane.test.ping"});
  ChildProcess second(NOTIFY_TEST_OBSERVER, {"com.orvane.test.ping"});
  // A post reaches only sockets that exist at that moment, so both children must have reported
  // before anything is sent.
  ASSERT_EQ(first.readLine(), "ready");
  ASSERT_EQ(second.readLine(), "ready");

  DistributedNotificationCenter center;
  Inbox own;
  center.addObserver(&own, own.handler(), "com.orvane.test.ping", std::nullopt);
  // Sent first, so that a broken name filter would show up as the first thing received. Its result
  // is not checked: filtering happens at the receiver, and the sockets are reached all the same.
  center.postNotificationName("com.orvane.test.other");  // observed by nobody
  EXPECT_EQ(
      center.postNotificationName(
          "com.orvane.test.ping", "sender", Value::Dictionary{{"registeredName", "svc"}},
          NSDistributedNotificationDeliverImmediately | NSDistributedNotificationPostToAllSessions),
      3u);
  for (ChildProcess* child : {&first, &second}) {
    EXPECT_EQ(child->readLine(), "got com.orvane.test.ping sender {     registeredName = svc; }");
  }
  // The posting process is an observer like any other.
  auto mine = own.waitFor(1);
  EXPECT_EQ(mine[0].userInfo->find("registeredName")->stringValue(), "svc");
  center.removeObserver(&own);
}

TEST_F(DistributedNotificationCenterTest, ObserversFilterByNameAndObjectAndAreRemovedWhole) {
  // Two centers on one folder stand for two processes. The observing one has a single socket for
  // its three registrations.
  DistributedNotificationCenter poster, observing;
  Inbox anyName, named, namedWithObject;
  // Only the addresses matter, as identities for removal; the values are never read.
  int a, b;
  observing.addObserver(&a, anyName.handler(), std::nullopt, std::nullopt);
  observing.addObserver(&b, named.handler(), "n1", std::nullopt);
  observing.addObserver(&b, namedWithObject.handler(), "n1", "o1");
  // "n1" with "o2" matches the first two registrations, "n2" the first, "n1" with "o1" all three:
  // hence 3, 2 and 1 below.
  poster.postNotificationName("n1", "o2");
  poster.postNotificationName("n2");
  poster.postNotificationName("n1", "o1");
  EXPECT_EQ(anyName.waitFor(3).size(), 3u);
  EXPECT_EQ(named.waitFor(2).size(), 2u);
  auto withObject = namedWithObject.waitFor(1);
  ASSERT_EQ(withObject.size(), 1u);
  EXPECT_EQ(withObject[0].object, "o1");

  // Removing an observer removes each of its registrations, whatever the name.
  observing.removeObserver(&b);
  poster.postNotificationName("n1", "o1");
  anyName.waitFor(4);  // arrives after anything sent before it
  EXPECT_EQ(named.size(), 2u);
  EXPECT_EQ(namedWithObject.size(), 1u);

  // In order, as posted.
  for (int i = 0; i < 20; ++i) poster.postNotificationName("seq", std::to_string(i));
  // Three posts and one after the removal came before, so the sequence starts at index 4 and ends
  // with 24 in all.
  auto all = anyName.waitFor(24);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(all[4 + i].object, std::to_string(i));
  observing.removeObserver(&a);
}

TEST_F(DistributedNotificationCenterTest, StaleSocketsAreRemovedAndGarbageIsIgnored) {
  DistributedNotificationCenter poster, observing;
  Inbox inbox;
  int o;
  // Observing also makes the folder, which the stale socket below needs; a post alone would not.
  observing.addObserver(&o, inbox.handler(), std::nullopt, std::nullopt);

  // A socket left behind by an observer that died.
  std::string stale = poster.directory() + "/1-dead";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
  // The file stays after the descriptor is closed, and connecting to it is then refused, just as
  // after the death of a process.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  // Garbage sent straight to the observer's socket.
  for (const auto& entry : std::filesystem::directory_iterator(poster.directory())) {
    if (entry.path() == stale) continue;
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    // strncpy fills the rest with zeros, so nothing of the longer or shorter path used before
    // remains.
    std::strncpy(addr.sun_path, entry.path().c_str(), sizeof(addr.sun_path) - 1);
    // Seven bytes are fewer than the eight of the header, so decode() refuses them by length.
    ASSERT_EQ(::sendto(s, "garbage", 7, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 7);
    ::close(s);
  }
  // Only the live observer counts; the same post removes the stale file.
  EXPECT_EQ(poster.postNotificationName("after"), 1u);
  EXPECT_FALSE(std::filesystem::exists(stale));
  auto got = inbox.waitFor(1);
  EXPECT_EQ(got[0].name, "after");

  // What cannot be a property list is not sent.
  EXPECT_EQ(
      poster.postNotificationName("bad", std::nullopt, Value::Dictionary{{"null", Value(nullptr)}}),
      0u);
  observing.removeObserver(&o);
}

// Observers that never read (anyone may bind a socket in the folder): a post neither waits for
// them nor fails the others; each stuck one is counted and logged once.
TEST_F(DistributedNotificationCenterTest, StuckObserversDoNotDelayPosts) {
  platform::log::CaptureSink capture;
  DistributedNotificationCenter poster, observing;
  Inbox inbox;
  int o;
  observing.addObserver(&o, inbox.handler(), "ping", std::nullopt);

  constexpr int kStuck = 5;
  std::vector<int> stuck;
  for (int i = 0; i < kStuck; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = poster.directory() + "/1-stuck" + std::to_string(i);
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Fill its queue.
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Goes on until a datagram is refused. Nobody reads from fd, so the queue stays full after the
    // sending socket is closed.
    while (::sendto(s, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ==
           1) {
    }
    ::close(s);
    stuck.push_back(fd);
  }

  // Each stuck observer takes a backlog's worth, then misses the rest.
  constexpr std::size_t kPosts = DistributedNotificationCenter::kMaximumBacklogPerObserver + 6;
  auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kPosts; ++i) poster.postNotificationName("ping");
  // Waiting a second per stuck observer, as posts once did, would take minutes; this bound is
  // only a safety net.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The reading observer gets all 70, including those that had to wait in its backlog.
  EXPECT_EQ(inbox.waitFor(kPosts).size(), kPosts);
  // Each of the five stuck sockets misses the last 6 of the 70 posts, 30 in total.
  EXPECT_EQ(poster.missedNotifications(), 6u * kStuck);
  auto messages = capture.messages();
  // One message per stuck socket, not one per miss.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.find("does not keep up") != std::string::npos;
                          }),
            kStuck);
  for (int fd : stuck) ::close(fd);
  observing.removeObserver(&o);
}

TEST_F(DistributedNotificationCenterTest, ObserverMayRemoveItselfFromItsHandler) {
  DistributedNotificationCenter center;
  Inbox inbox;
  int o;
  auto forward = inbox.handler();
  center.addObserver(
      &o,
      [&](const Notification& n) {
        // Called on the reader thread in the middle of a delivery, so it takes delivery_ a second
        // time; with a plain mutex it would block on itself. The handler goes on to use its
        // captures after its own registration is gone.
        center.removeObserver(&o);
        forward(n);
      },
      "once", std::nullopt);
  // The second post arrives after the handler has removed itself and must not be forwarded.
  center.postNotificationName("once");
  center.postNotificationName("once");
  int marker;
  Inbox after;
  center.addObserver(&marker, after.handler(), "marker", std::nullopt);
  center.postNotificationName("marker");
  // The marker passes through the same reader after both posts, so the count is final once it is
  // here.
  after.waitFor(1);
  EXPECT_EQ(inbox.size(), 1u);
  center.removeObserver(&marker);
}

}  // namespace
}  // namespace platform::notify
