// Distributed notifications over XPC: the notification map of each process, subscriber objects,
// and the map updater's stand-in, every party a real process.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "ipc/OVNConfigData.h"
#include "ipc/OVNDistributedNotification.h"
#include "ipc/OVNDistributedNotificationMap.h"
#include "ipc/Timing.h"
#include "ipc/testing/BrokeredTest.h"

namespace {

using namespace std::chrono_literals;
using platform::foundation::Value;

constexpr const char* kName = "ZelGlobalSettingsDidChangeNotification";

// Gives each test a broker and helpers that start the other parties as processes. The usual order
// is broker, updater, subscribers, sender, then awaitSubscriber() before the first notification,
// because a sender can only reach subscribers its map already lists.
class DistributedNotificationTest : public BrokeredTest {
 protected:
  void SetUp() override {
    BrokeredTest::SetUp();
    // Reconnections here come from the broker's announcements, never from the 10 s retry.
    ipc::Timing timing;
    timing.clientRetryDelay = std::chrono::minutes(10);
    ipc::setTiming(timing);
  }
  // The timing is set through a free function and so outlives the fixture; a default Timing is put
  // back to keep the long retry delay out of later tests.
  void TearDown() override { ipc::setTiming({}); }

  std::unique_ptr<PeerProcess> startUpdater() {
    // The waiter must exist before the updater starts, or a quick registration could be announced
    // before anyone listens.
    NotificationWaiter registered(kOVNXPCRegisteredNotification);
    auto updater = startPeer({}, MAP_UPDATER);
    EXPECT_TRUE(registered.waitFor(1)) << "the map updater did not register";
    return updater;
  }
  std::unique_ptr<PeerProcess> startSubscriber(const std::string& tag) {
    auto peer = startPeer({"subscribe", tag, kName}, longMapWaits(), STANDINS_TEST_PEER);
    // This line only shows that the subscriber has begun; whether a sender can reach it yet is
    // what awaitSubscriber() settles.
    EXPECT_TRUE(peer->waitForLine("subscribing"));
    return peer;
  }
  std::unique_ptr<PeerProcess> startSender() {
    auto peer = startPeer({"sender"}, longMapWaits(), STANDINS_TEST_PEER);
    EXPECT_TRUE(peer->waitForLine("ready"));
    return peer;
  }
  // Waits until the sender's map lists the subscriber of that tag (its names were registered in
  // one report, so the map lists it under every name then).
  static void awaitSubscriber(PeerProcess& sender, const std::string& tag) {
    sender.writeLine("await " + tag + ".ready");
    // The whole line is compared, so an answer for another tag fails, and so does an empty result
    // when no line came.
    EXPECT_EQ(sender.waitForLine("available "), "available " + tag + ".ready");
  }
};

TEST_F(DistributedNotificationTest, APayloadReachesTwoSubscriberProcessesThroughTheMap) {
  auto broker = startBroker();
  auto updater = startUpdater();
  auto first = startSubscriber("first");
  auto second = startSubscriber("second");
  auto sender = startSender();
  // Both subscribers are awaited before sending, since one that is missing from the sender's map
  // would not get the notification.
  awaitSubscriber(*sender, "first");
  awaitSubscriber(*sender, "second");

  sender->writeLine(std::string("notify ") + kName + " ProxyConfiguration");
  ASSERT_TRUE(sender->waitForLine("sent"));
  for (auto* subscriber : {first.get(), second.get()}) {
    auto line = subscriber->waitForLine("notified ");
    ASSERT_TRUE(line);
    // rfind with position 0 is a prefix test: the line has to begin with "notified", the name and
    // a space, and the payload text follows.
    EXPECT_EQ(line->rfind(std::string("notified ") + kName + " ", 0), 0u) << *line;
    EXPECT_NE(line->find("ZelGlobalSettingsKeyModified"), std::string::npos) << *line;
    EXPECT_NE(line->find("ProxyConfiguration"), std::string::npos) << *line;
  }

  // No payload arrives as nil; two in a row arrive in the order sent.
  sender->writeLine(std::string("notify ") + kName);
  sender->writeLine(std::string("notify ") + kName + " one");
  sender->writeLine(std::string("notify ") + kName + " two");
  // Three reads per subscriber take its lines in turn: nil first, then "one", then "two". Swapped
  // deliveries would therefore fail on the text.
  for (auto* subscriber : {first.get(), second.get()}) {
    EXPECT_EQ(subscriber->waitForLine("notified "), std::string("notified ") + kName + " (nil)");
    auto one = subscriber->waitForLine("notified ");
    auto two = subscriber->waitForLine("notified ");
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->find("one"), std::string::npos) << *one;
    EXPECT_NE(two->find("two"), std::string::npos) << *two;
  }
}

// The subscriber process stays up across the restart and is never told to subscribe again, so the
// new updater can only know of it through what the running process reports by itself.
TEST_F(DistributedNotificationTest, AfterTheUpdaterRestartsTheMapsReportTheirSubscriptionsAgain) {
  auto broker = startBroker();
  auto updater = startUpdater();
  auto subscriber = startSubscriber("kept");
  auto sender = startSender();
  awaitSubscriber(*sender, "kept");

  // The old updater's handle is dropped first. Assigning directly would run startUpdater() while
  // the old one was still held, and the two would overlap.
  updater.reset();
  updater = startUpdater();
  // A new process learns of the subscriber only from the new updater.
  auto newSender = startSender();
  awaitSubscriber(*newSender, "kept");
  newSender->writeLine(std::string("notify ") + kName + " again");
  auto line = subscriber->waitForLine("notified ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("again"), std::string::npos) << *line;
}

// Collects what a process's own subscriber receives.
class Received {
 public:
  // The notifier captures this object's address, so the Received must outlive every subscriber
  // holding one; the test below declares it before the subscriber for that reason. The tag shows
  // which notifier ran, giving lines such as "second beta (nil)".
  OVNDistributedNotification::Notifier notifier(const std::string& tag) {
    return [this, tag](const std::string& name, const std::optional<Value>& payload) {
      std::lock_guard lock(m_);
      lines_.push_back(tag + " " + name + " " + (payload ? payload->description() : "(nil)"));
      cv_.notify_all();
    };
  }
  // The count is a total since the start, not a number of new lines, and the result is a copy of
  // all lines so far. After one notification callers ask for 1, after the next for 2. On a timeout
  // the check fails but the lines collected are still returned.
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(m_);
    EXPECT_TRUE(cv_.wait_for(lock, kSafetyNet, [&] { return lines_.size() >= count; }));
    return lines_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Blocks until this process's map lists the name. The ASSERT leaves only this helper, so a test
// goes on after a failure here.
void awaitListed(const std::string& name) {
  std::promise<void> listed;
  OVNDistributedNotification::onSubscribedName(name, [&] { listed.set_value(); });
  ASSERT_EQ(listed.get_future().wait_for(kSafetyNet), std::future_status::ready) << name;
}

// One process subscribing and sending: it receives its own notifications through its map.
TEST_F(DistributedNotificationTest, NotifiersPerNameAreKeptReplacedAndRemoved) {
  // Starts from the current timing rather than a default one, which keeps the retry delay chosen
  // in SetUp. The three map waits are then stretched so that a slow machine does not cut them
  // short.
  auto timing = ipc::timing();
  timing.mapFirstUpdate = timing.mapFirstConnection = timing.mapSubscriberConnection = kSafetyNet;
  ipc::setTiming(timing);
  auto broker = startBroker();
  auto updater = startUpdater();
  Received received;
  auto subscriber = OVNDistributedNotification::create();
  subscriber->subscribeName("alpha", received.notifier("first"));
  // The repeated name must still give one delivery: a second "beta" line would raise the final
  // count of 2.
  subscriber->subscribeNames({"beta", "beta"}, received.notifier("second"));
  // Subscribing a name again replaces its notifier. Were "first" still kept, "alpha" would produce
  // two lines and the final count would be 3.
  subscriber->subscribeName("alpha", received.notifier("replaced"));
  awaitListed("alpha");
  awaitListed("beta");
  EXPECT_TRUE(subscriber->xpcServiceStarted());

  OVNDistributedNotification::notify("alpha", Value("a"));
  EXPECT_EQ(received.waitFor(1).back(), "replaced alpha a");
  OVNDistributedNotification::notify("beta");
  EXPECT_EQ(received.waitFor(2).back(), "second beta (nil)");

  subscriber->unsubscribeName("alpha");
  // An empty sync returns once the work queued before it is done, so the state read next already
  // reflects the unsubscribe.
  subscriber->taskQueue()->sync([] {});
  EXPECT_TRUE(subscriber->xpcServiceStarted());  // beta still has its notifier
  subscriber->unsubscribeAllNames();
  subscriber->taskQueue()->sync([] {});
  EXPECT_FALSE(subscriber->xpcServiceStarted());
  // Answered and ignored: nothing is delivered for a name without notifier.
  std::promise<void> answered;
  // Calls the delivery entry point directly, bypassing the map, because a sender would no longer
  // find this subscriber. The completion has to run even though no notifier is left.
  subscriber->notifyName("alpha", OVNDistributedNotification::archivedPayload(Value("late")),
                         [&] { answered.set_value(); });
  EXPECT_EQ(answered.get_future().wait_for(kSafetyNet), std::future_status::ready);
  subscriber->taskQueue()->sync([] {});
  // Two lines are already there, so this returns at once; a size of 2 proves that "late" added
  // none.
  EXPECT_EQ(received.waitFor(2).size(), 2u);
}

// The map on its own in this process, with the updater's operation called directly.
TEST_F(DistributedNotificationTest, WaitsForTheFirstMapOnceAndRunsSubscriptionCallbacksOnce) {
  auto broker = startBroker();
  // No updater is started in this test, so the only maps this object sees are those passed in by
  // hand below.
  auto map = OVNDistributedNotificationMap::create(OVNXPCServiceHelper::create());
  map->start();

  auto before = std::chrono::steady_clock::now();
  map->sendNotification("early", OVNDistributedNotification::archivedPayload(std::nullopt));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);  // no map came: waited once
  before = std::chrono::steady_clock::now();
  map->sendNotification("early", OVNDistributedNotification::archivedPayload(std::nullopt));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);

  std::mutex m;
  std::vector<std::string> calls;
  // The text is captured by value because the parameter is gone once this lambda returns, while
  // the lock and the list are shared by reference.
  auto record = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(m);
      calls.push_back(what);
    };
  };
  map->onRegisteredNotificationName("later", record("later"));
  auto update = [&](Value::Dictionary d) {
    map->updateNotificationMap(Value(std::move(d)), [] {});
    // Waits for the update to be applied, so the next step never races with it.
    map->taskQueue()->sync([] {});
  };
  // The first update lacks "later" and must not fire its callback; the second lists it and fires
  // it; the third only changes the service, so the callback stays spent.
  update({{"other", Value(Value::Array{Value("svc.a")})}});
  update({{"later", Value(Value::Array{Value("svc.a")})}});
  update({{"later", Value(Value::Array{Value("svc.b")})}});
  // The name is already listed, so this callback runs without a further update.
  map->onRegisteredNotificationName("later", record("present"));
  map->taskQueue()->sync([] {});
  std::lock_guard lock(m);
  EXPECT_EQ(calls, (std::vector<std::string>{"later", "present"}));
  auto current = map->notificationMap();
  ASSERT_TRUE(current);
  // A new update replaces the list for a name instead of adding to it: svc.a is gone.
  EXPECT_EQ(current->at("later"), std::vector<std::string>{"svc.b"});
}

TEST(DistributedNotificationPayloadTest, PayloadsOutsideThePropertyListClassesReadAsNil) {
  const Value::Dictionary dictionary{{"k", Value(Value::Array{Value(1), Value("x")})}};
  EXPECT_EQ(OVNDistributedNotification::decodedPayload(
                OVNDistributedNotification::archivedPayload(Value(dictionary))),
            Value(dictionary));
  EXPECT_EQ(OVNDistributedNotification::decodedPayload(
                OVNDistributedNotification::archivedPayload(std::nullopt)),
            std::nullopt);
  // Three arbitrary bytes are no archive; decoding must answer nil rather than fail loudly.
  EXPECT_EQ(OVNDistributedNotification::decodedPayload(platform::foundation::Data{1, 2, 3}),
            std::nullopt);
  // An archive of one of the system's own classes (an envelope) is not a property-list value.
  auto envelope = OVNConfigData::initWithPayload(Value("secret"));
  // The envelope archives properly, as the assertion below confirms, so the nil that follows comes
  // from the check on its class and not from broken data.
  auto foreign = platform::foundation::archivedDataWithRootObject(Value(envelope));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(OVNDistributedNotification::decodedPayload(*foreign), std::nullopt);
}

}  // namespace
