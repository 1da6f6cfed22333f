// The settings client against the configuration daemon's stand-in, every party a real process:
// the broker daemon, OrvaneConfigD, peer clients and this test program.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "ipc/Timing.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "ipc/testing/BrokeredTest.h"
#include "platform/foundation/PropertyList.h"
#include "standins/OrvaneConfigD/OrvaneConfigDaemon.h"

namespace {

using namespace std::chrono_literals;
using platform::foundation::Data;
using platform::foundation::Value;

constexpr const char* kDomain = "com.orvane.YotPreferences";

// Short attempts, so that failures show in a fraction of a second.
// Reconnections come from the broker's announcements, never from the 10 s retry.
ipc::Timing quickTiming(std::uint64_t attempts = 3) {
  ipc::Timing t;
  t.settingsMaxAttempts = attempts;
  t.settingsWaitingDelay = 50ms;
  t.settingsReplyTimeout = 10s;    // a safety net: a live daemon answers at once
  t.settingsConnectTimeout = 30s;  // a safety net as well: the wait ends with the connection
  t.clientRetryDelay = 10min;
  return t;
}

class SettingsTest : public BrokeredTest {
 protected:
  void SetUp() override {
    BrokeredTest::SetUp();
    ipc::setTiming(quickTiming());
  }
  void TearDown() override { ipc::setTiming({}); }

  static std::string configDProgram() { return ORVANE_CONFIGD; }

  // The daemon, once its domains have announced their start.
  std::unique_ptr<PeerProcess> startConfigD() {
    NotificationWaiter started(
        OVNConfigServiceDomainForType(OVNConfigServiceTypeQYL4)->startUpNotificationName);
    auto daemon = startPeer({}, longMapWaits(), configDProgram());
    EXPECT_TRUE(started.waitFor(1)) << "OrvaneConfigD did not start";
    return daemon;
  }

  std::unique_ptr<PeerProcess> startSettingsPeer(std::uint64_t type) {
    ipc::Timing timing;
    timing.settingsMaxAttempts = 40;
    timing.settingsWaitingDelay = 250ms;
    timing.settingsReplyTimeout = 2s;
    auto peer = startPeer({"settings", std::to_string(type)}, timing, STANDINS_TEST_PEER);
    EXPECT_TRUE(peer->waitForLine("ready"));
    return peer;
  }
};

TEST_F(SettingsTest, ASettingWrittenByOneProcessIsReadByAnotherAndAnnouncedToAThird) {
  auto broker = startBroker();
  // A subscriber through the notification map, known to the updater before the daemon starts.
  NotificationWaiter updaterRegistered(kOVNXPCRegisteredNotification);
  auto updater = startPeer({}, MAP_UPDATER);
  ASSERT_TRUE(updaterRegistered.waitFor(1));
  auto subscriber = startPeer({"subscribe", "settings", kZelGlobalSettingsDidChangeNotification},
                              longMapWaits(), STANDINS_TEST_PEER);
  auto sender = startPeer({"sender"}, longMapWaits(), STANDINS_TEST_PEER);
  sender->writeLine("await settings.ready");
  ASSERT_TRUE(sender->waitForLine("available settings.ready"));

  auto daemon = startConfigD();
  auto observer = startPeer({"observe", kZelGlobalSettingsDidChangeNotification});
  ASSERT_TRUE(observer->waitForLine("observing"));
  auto writer = startSettingsPeer(OVNConfigServiceTypeYot);
  auto reader = startSettingsPeer(OVNConfigServiceTypeYot);

  writer->writeLine("set OVNYotRegistrationStatus registered");
  writer->writeLine("sync");
  ASSERT_TRUE(writer->waitForLine("synced"));
  reader->writeLine("get OVNYotRegistrationStatus");
  EXPECT_EQ(reader->waitForLine("value "), "value registered");

  auto announced = observer->waitForLine("notification ");
  ASSERT_TRUE(announced);
  EXPECT_NE(announced->find(kZelGlobalSettingsKeyModified), std::string::npos) << *announced;
  EXPECT_NE(announced->find("OVNYotRegistrationStatus"), std::string::npos) << *announced;
  auto delivered = subscriber->waitForLine("notified ");
  ASSERT_TRUE(delivered);
  EXPECT_NE(delivered->find("OVNYotRegistrationStatus"), std::string::npos) << *delivered;

  // Another domain does not see the key.
  auto other = startSettingsPeer(OVNConfigServiceTypeUpdate);
  other->writeLine("get OVNYotRegistrationStatus");
  EXPECT_EQ(other->waitForLine("value "), "value (nil)");

  // Kept in the domain's property list, and there after a restart of the daemon.
  auto plist =
      platform::foundation::readPropertyListFile(OrvaneConfigDaemon::settingsPath(kDomain));
  ASSERT_TRUE(plist);
  EXPECT_EQ((*plist)["OVNYotRegistrationStatus"], Value("registered"));
  daemon.reset();
  daemon = startConfigD();
  reader->writeLine("get OVNYotRegistrationStatus");
  EXPECT_EQ(reader->waitForLine("value "), "value registered");
}

// Reads convert what the daemon holds; writes are queued and leave the queue in order.
TEST_F(SettingsTest, TypedReadsAndWritesOverTheDaemon) {
  auto broker = startBroker();
  auto daemon = startConfigD();
  auto client = ZelGlobalSettingsClient::updateSettingsClientWithDelegate(nullptr);
  const std::optional<std::string> sender = "test";

  client->setObject(Value("text"), "Text", sender);
  client->setInteger(-42, "Integer", sender);
  client->setObject(Value(std::uint64_t{0x1'0000'0005}), "Large", sender);
  client->setDouble(2.5, "Double", sender);
  client->setBool(true, "Bool", sender);
  Value::Array products{Value("a"), Value("b")};
  client->setObject(Value(products), "Products", sender);
  client->setObject(Value(Data{1, 2, 3}), "Bytes", sender);

  // Each read runs after the writes queued before it.
  EXPECT_EQ(client->stringForKey("Text"), "text");
  EXPECT_EQ(client->integerForKey("Integer"), -42);
  EXPECT_EQ(client->unsignedIntForKey("Large"), 5u);  // the low 32 bits
  EXPECT_EQ(client->doubleForKey("Double"), 2.5);
  EXPECT_TRUE(client->boolForKey("Bool"));
  EXPECT_EQ(client->arrayForKey("Products"), products);
  EXPECT_EQ(client->dataForKey("Bytes"), (Data{1, 2, 3}));
  // The wrong class reads as the empty result, a missing key as well; neither is an error.
  EXPECT_EQ(client->integerForKey("Text"), 0);
  EXPECT_EQ(client->stringForKey("Integer"), std::nullopt);
  EXPECT_FALSE(client->boolForKey("Missing"));
  EXPECT_EQ(client->dictionaryForKey("Products"), std::nullopt);
  EXPECT_FALSE(client->recentException());

  client->removeObjectForKey("Text", sender);
  EXPECT_EQ(client->objectForKey("Text"), std::nullopt);
  auto all = client->dictionaryRepresentation();
  ASSERT_TRUE(all && all->isDictionary());
  EXPECT_FALSE(all->asDictionary()->contains("Text"));
  EXPECT_TRUE(all->asDictionary()->contains("Integer"));

  client->restoreDefaultsForKeys({"Integer"}, sender);
  EXPECT_EQ(client->objectForKey("Integer"), std::nullopt);
}

TEST_F(SettingsTest, BlobsCommandsAndValidation) {
  auto broker = startBroker();
  auto daemon = startConfigD();
  auto client = ZelGlobalSettingsClient::thrumlineSettingsClientWithDelegate(nullptr);

  EXPECT_TRUE(client->persistBlob(Data{9, 8, 7}, "state", std::nullopt));
  EXPECT_EQ(client->persistedBlobForKey("state"), (Data{9, 8, 7}));
  EXPECT_EQ(client->persistedBlobKeys(), Value(Value::Array{Value("state")}));
  EXPECT_FALSE(client->persistBlob(Data{1}, "", std::nullopt));  // refused by the daemon
  client->deletePersistedBlobForKey("state");
  EXPECT_EQ(client->persistedBlobForKey("state"), std::nullopt);

  EXPECT_TRUE(client->executeCommand("PrepareForReRegistering"));
  EXPECT_FALSE(client->executeCommand("NoSuchCommand"));
  EXPECT_TRUE(client->validateSettings());
  auto version = client->versionDictionary();
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["Domain"], Value("com.orvane.ThrumlinePreferences"));
  EXPECT_FALSE(client->recentException());
}

// registerDefaults:, isDefault: and objectForKey:ofType: reach the daemon's vended object.
TEST_F(SettingsTest, DefaultsTravelOverDistributedObjects) {
  auto broker = startBroker();
  auto daemon = startConfigD();
  auto client = ZelGlobalSettingsClient::commonSettingsClientWithDelegate(nullptr);

  client->registerDefaults(Value(Value::Dictionary{{"Mode", Value("auto")}}));
  EXPECT_EQ(client->objectForKeyOfType("Mode", OVNConfigValueTypeString), Value("auto"));
  EXPECT_TRUE(client->isDefault("Mode"));
  EXPECT_EQ(client->stringForKey("Mode"), "auto");  // reads fall back to the default

  client->setObject(Value("manual"), "Mode", std::nullopt);
  EXPECT_EQ(client->stringForKey("Mode"), "manual");
  EXPECT_FALSE(client->isDefault("Mode"));
  client->restoreDefaultsForKeys({"Mode"}, std::nullopt);
  EXPECT_EQ(client->stringForKey("Mode"), "auto");
  EXPECT_EQ(client->objectForKeyOfType("Missing", OVNConfigValueTypeObject), std::nullopt);
  EXPECT_FALSE(client->recentException());
}

TEST_F(SettingsTest, DistributedObjectsFailuresLeaveTheirRecord) {
  auto timing = quickTiming();
  timing.settingsConnectTimeout = 100ms;  // no broker here
  ipc::setTiming(timing);
  auto client = ZelGlobalSettingsClient::commonSettingsClientWithDelegate(nullptr);
  EXPECT_FALSE(client->isDefault("Mode"));  // nothing vends the domain
  EXPECT_TRUE(client->recentException());
  // A client of an unknown type has no distributed-objects server.
  auto unknown =
      ZelGlobalSettingsClient::initWithServiceType(99, "com.orvane.unknown.didStart", nullptr);
  EXPECT_EQ(unknown->remoteServerName(), "");
  EXPECT_EQ(unknown->configServiceType(), 99u);
}

class RestartDelegate : public ZelGlobalSettingsClientDelegate {
 public:
  void globalSettingsServerDidRestart(ZelGlobalSettingsClient&) override {
    std::lock_guard lock(m_);
    ++restarts_;
    cv_.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kSafetyNet, [&] { return restarts_ >= count; });
  }
  int restarts() {
    std::lock_guard lock(m_);
    return restarts_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int restarts_ = 0;
};

TEST_F(SettingsTest, AClientWhoseDaemonStartsLateConnectsWhenTheDaemonAnnouncesItsStart) {
  auto broker = startBroker();
  auto timing = quickTiming();
  timing.settingsConnectTimeout = 300ms;
  ipc::setTiming(timing);
  auto delegate = std::make_shared<RestartDelegate>();
  const auto before = std::chrono::steady_clock::now();
  auto client = ZelGlobalSettingsClient::yotSettingsClientWithDelegate(delegate);
  // Construction waits only for the connect time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(client->checkServiceTypeIsConnected());

  // Another domain's client is told of its own domain's start only.
  auto otherDelegate = std::make_shared<RestartDelegate>();
  auto other = ZelGlobalSettingsClient::commonSettingsClientWithDelegate(otherDelegate);
  auto daemon = startConfigD();
  ASSERT_TRUE(delegate->waitFor(1));
  ASSERT_TRUE(otherDelegate->waitFor(1));

  timing.settingsConnectTimeout = 10s;  // a safety net
  ipc::setTiming(timing);
  EXPECT_TRUE(client->checkServiceTypeIsConnected());
  ipc::setTiming(quickTiming(1));
  client->setObject(Value("late"), "Greeting", std::nullopt);
  EXPECT_EQ(client->stringForKey("Greeting"), "late");
  EXPECT_FALSE(client->recentException());
  EXPECT_EQ(delegate->restarts(), 1);
}

TEST_F(SettingsTest, ADaemonThatNeverAnswersGivesTheEmptyResultAfterEveryAttempt) {
  auto broker = startBroker();
  auto silent = startPeer({"silent-configd"}, STANDINS_TEST_PEER);
  ASSERT_TRUE(silent->waitForLine("started"));

  auto client = ZelGlobalSettingsClient::yotSettingsClientWithDelegate(nullptr);
  ASSERT_TRUE(client->checkServiceTypeIsConnected());
  auto timing = quickTiming(3);
  timing.settingsReplyTimeout = 100ms;
  ipc::setTiming(timing);

  EXPECT_EQ(client->stringForKey("Anything"), std::nullopt);
  // The request was sent again on every attempt.
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(silent->waitForLine("request "), "request valueForServiceType:key:ofType:withReply:");
  auto exception = client->recentException();
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->name(), "OrvaneExceededMaxAttemptsException");
  EXPECT_EQ(exception->reason(), "exceeded max attempts while communicating with ConfigD");
  EXPECT_FALSE(client->persistBlob(Data{1}, "blob", std::nullopt));
  EXPECT_FALSE(client->executeCommand("PrepareForReRegistering"));
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(silent->waitForLine("request "),
              "request persistBlobForServiceType:blob:forKey:sender:withReply:");
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(silent->waitForLine("request "),
              "request executeCommandForServiceType:command:withReply:");
}

TEST_F(SettingsTest, WithNoDaemonEveryAttemptFailsAtOnceAndTheExhaustionIsRecorded) {
  auto broker = startBroker();
  auto timing = quickTiming(4);
  timing.settingsConnectTimeout = 100ms;
  ipc::setTiming(timing);
  auto client = ZelGlobalSettingsClient::yotSettingsClientWithDelegate(nullptr);

  EXPECT_EQ(client->integerForKey("Count"), 0);
  ASSERT_TRUE(client->recentException());
  EXPECT_EQ(client->recentException()->name(), OrvaneExceededMaxAttemptsException);

  // A first-attempt success leaves the record; one that had to retry clears it first.
  client->executeBlockWithMaxAttempts(3, 0, [] { return true; });
  EXPECT_TRUE(client->recentException());
  int runs = 0;
  client->executeBlockWithMaxAttempts(3, 0, [&] { return ++runs == 2; });
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(client->recentException());
  // A count of 0 runs once.
  runs = 0;
  client->executeBlockWithMaxAttempts(0, 60, [&] { return ++runs, false; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(client->recentException());
}

// Two clients of different domains share the queue: a read of one waits for the other's write.
TEST_F(SettingsTest, ClientsOfDifferentDomainsShareOneQueue) {
  auto broker = startBroker();
  auto daemon = startConfigD();
  auto yot = ZelGlobalSettingsClient::yotSettingsClientWithDelegate(nullptr);
  auto feed = ZelGlobalSettingsClient::veriRidivSettingsClientWithDelegate(nullptr);
  auto feedToo = ZelGlobalSettingsClient::veriRidivSettingsClientWithDelegate(nullptr);
  for (int i = 1; i <= 5; ++i) feed->setInteger(i, "Counter", std::nullopt);
  EXPECT_EQ(feedToo->integerForKey("Counter"), 5);
  EXPECT_EQ(yot->integerForKey("Counter"), 0);
}

}  // namespace
