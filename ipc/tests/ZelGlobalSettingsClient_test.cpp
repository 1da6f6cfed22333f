// The settings client against a settings peer served in this process over a real XPC connection
// (anonymous listener): the operation rows, their conversions and log texts, and the retry
// engine. The tests with the daemon and the broker as processes are in standins/tests.
#include "ipc/ZelGlobalSettingsClient.h"
#include "ipc/Timing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "ipc/testing/MemorySettingsDaemon.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "platform/xpc/XPC.h"

namespace {

using ipc_testing::MemoryDaemon;
using platform::foundation::Data;
using platform::foundation::NSException;
using platform::foundation::Value;
using platform::xpc::XPCConnection;
using platform::xpc::XPCInterface;
using platform::xpc::XPCListener;

class Exporter : public platform::xpc::XPCListenerDelegate {
 public:
  explicit Exporter(std::shared_ptr<MemoryDaemon> d) : daemon_(std::move(d)) {}
  bool shouldAcceptNewConnection(const std::shared_ptr<XPCListener>&,
                                 const std::shared_ptr<XPCConnection>& c) override {
    c->setExportedInterface(XPCInterface::interfaceWithProtocol<OVNConfigXPCProtocol>());
    c->setExportedObject<OVNConfigXPCProtocol>(daemon_);
    std::lock_guard lock(m_);
    accepted_.push_back(c);
    c->resume();
    return true;
  }
  void invalidateAll() {
    std::lock_guard lock(m_);
    for (auto& c : accepted_) c->invalidate();
  }

 private:
  std::shared_ptr<MemoryDaemon> daemon_;
  std::mutex m_;
  std::vector<std::shared_ptr<XPCConnection>> accepted_;
};

// A client whose attempts reach the in-process peer instead of the brokered service. Made with
// make_shared, like every distant object.
class InProcessClient : public ZelGlobalSettingsClient {
 public:
  InProcessClient(std::uint64_t type, std::shared_ptr<XPCConnection> connection)
      : ZelGlobalSettingsClient(Key{}, type, "com.orvane.test.didStart", nullptr),
        connection_(std::move(connection)) {}
  // Writes still queued call configProxy(): they finish before this part of the object goes.
  ~InProcessClient() override {
    ZelGlobalSettingsClient::sharedTaskQueue()->sync([] {});
  }

 protected:
  std::shared_ptr<OVNConfigXPCProtocol> configProxy(
      std::function<void(const std::string&)> errorHandler) override {
    if (!connection_) {
      errorHandler("no connection");
      return nullptr;
    }
    return connection_->remoteObjectProxyWithErrorHandler<OVNConfigXPCProtocol>(
        [errorHandler](const platform::foundation::Error& e) {
          errorHandler(e.localizedDescription());
        });
  }

 private:
  std::shared_ptr<XPCConnection> connection_;
};

class ZelGlobalSettingsClientTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // No pause between attempts; a held-back reply is the only time-out an attempt meets, and a
    // second is ample for an answer on a loaded machine.
    ipc::Timing timing;
    timing.settingsMaxAttempts = 3;
    timing.settingsWaitingDelay = std::chrono::milliseconds(0);
    timing.settingsReplyTimeout = std::chrono::seconds(1);
    timing.settingsConnectTimeout = std::chrono::milliseconds(-1);  // no broker: do not wait
    ipc::setTiming(timing);

    exporter = std::make_shared<Exporter>(daemon);
    listener = XPCListener::anonymousListener();
    listener->setDelegate(exporter);
    ASSERT_TRUE(listener->resume());
    connection = XPCConnection::initWithListenerEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(
        XPCInterface::interfaceWithProtocol<OVNConfigXPCProtocol>());
    connection->resume();
    client = std::make_shared<InProcessClient>(OVNConfigServiceTypeYot, connection);
  }
  void TearDown() override {
    client.reset();  // waits for its queued writes
    connection->invalidate();
    exporter->invalidateAll();
    listener->invalidate();
    ipc::setTiming({});
  }

  platform::log::CaptureSink capture;
  std::shared_ptr<MemoryDaemon> daemon = std::make_shared<MemoryDaemon>();
  std::shared_ptr<Exporter> exporter;
  std::shared_ptr<XPCListener> listener;
  std::shared_ptr<XPCConnection> connection;
  std::shared_ptr<InProcessClient> client;
};

TEST_F(ZelGlobalSettingsClientTest, TypedReadsConvertWhatTheDaemonHolds) {
  client->setInteger(42, "count", "test");
  client->setObject(Value("text"), "name", std::nullopt);
  client->setObject(Value(std::int64_t{0x1'2345'6789}), "big", std::nullopt);
  client->setBool(true, "flag", std::nullopt);
  client->setDouble(2.5, "ratio", std::nullopt);
  // Reads queue behind the writes of the process, so they see them.
  EXPECT_EQ(client->integerForKey("count"), 42);
  EXPECT_EQ(daemon->seen().code, OVNConfigValueTypeInteger);
  EXPECT_EQ(client->integerForKey("name"), 0);  // a string is not a number
  EXPECT_EQ(client->stringForKey("count"), std::nullopt);
  EXPECT_EQ(client->stringForKey("name"), "text");
  EXPECT_EQ(client->unsignedIntForKey("big"), 0x2345'6789u);  // the low 32 bits
  EXPECT_TRUE(client->boolForKey("flag"));
  EXPECT_FALSE(client->boolForKey("missing"));
  EXPECT_DOUBLE_EQ(client->doubleForKey("ratio"), 2.5);
  EXPECT_EQ(client->arrayForKey("name"), std::nullopt);

  client->removeObjectForKey("name", "test");
  EXPECT_EQ(client->objectForKey("name"), std::nullopt);
  EXPECT_EQ(daemon->seen().code, OVNConfigValueTypeObject);
  EXPECT_EQ(daemon->seen().sender, std::optional<std::string>("test"));
  EXPECT_EQ(client->recentException(), std::nullopt);
}

TEST_F(ZelGlobalSettingsClientTest, EveryOperationLogsItsOwnTexts) {
  // The texts as they are written: "%@" arguments are private, "%{public}@" ones shown.
  struct Case {
    std::function<void()> run;
    const char* call;
    const char* outcome;  // the completion or the reply-error text
  };
  const Case cases[] = {
      {[&] { client->objectForKey("k"); },
       "Call to <private> service for objectForServiceType:1 key:k",
       "Error from <private> service for objectForServiceType:1 key:k withReply error: nil object"},
      {[&] { client->setObject(Value(std::int64_t{1}), "k", "me"); },
       "Call to <private> service for setObjectForServiceType:1 key:<private>",
       "Completed <private> service for setObjectForServiceType:1 key:<private> value:<private> "
       "sender:<private>"},
      {[&] {
         EXPECT_TRUE(client->persistBlob(Data{1, 2}, "b", "me"));
       },
       "Call to <private> service for persistBlobForServiceType:1 key:<private>",
       "Completed persistBlobForServiceType:1 key:<private> sender:<private>"},
      {[&] { EXPECT_FALSE(client->persistBlob(Data{}, "e", "me")); },
       "Call to <private> service for persistBlobForServiceType:1 key:<private>",
       "Error from <private> service for persistBlobForServiceType:1 key:<private> withReply "
       "error: blob could not be persisted"},
      {[&] {
         EXPECT_EQ(client->persistedBlobForKey("b"), (Data{1, 2}));
       },
       "Call to <private> service for persistedBlobForServiceType:1 key:<private>",
       "Completed persistedBlobForServiceType:1 key:<private>"},
      {[&] { EXPECT_TRUE(client->persistedBlobKeys()); },
       "Call to <private> service for persistedBlobKeysForServiceType:1",
       "Completed persistedBlobKeysForServiceType:1"},
      {[&] { client->deletePersistedBlobForKey("none"); },
       "Call to <private> service for deletePersistedBlobForServiceType:1 key:<private>",
       "Error from <private> service for deletePersistedBlobForServiceType:1 key:<private> "
       "withReply error: <private>"},
      {[&] { EXPECT_TRUE(client->dictionaryRepresentation()); },
       "Call to <private> service for dictionaryRepresentationForServiceType:1",
       "Completed dictionaryRepresentationForServiceType:1"},
      {[&] { EXPECT_EQ(client->versionDictionary(), std::nullopt); },
       "Call to <private> service for versionDictionaryForServiceType:1",
       "Error from <private> service for versionDictionaryForServiceType:1 withReply error: "
       "dictionary is nil"},
      {[&] { EXPECT_EQ(client->defaultSubscription(), "standard"); },
       "Call to <private> service for defaultSubscriptionForServiceType: 1",
       "Completed defaultSubscriptionForServiceType: 1"},
      {[&] { client->restoreDefaultsForKeys({"a"}, "me"); },
       "Call to <private> service for restoreDefaultsForServiceType:1 forKeys:<private>",
       "Completed restoreDefaultsForServiceType:1 forKeys:<private>"},
      {[&] { EXPECT_TRUE(client->validateSettings()); },
       "Call to <private> service for validateSettingsForServiceType: 1",
       "Completed validateSettingsForServiceType: 1"},
      {[&] { EXPECT_FALSE(client->executeCommand("Unknown")); },
       "Call to <private> service for executeCommandForServiceType: 1",
       "Error from <private> service for executeCommandForServiceType:1 withReply error: string "
       "is nil"},
      {[&] { EXPECT_TRUE(client->executeCommand("PrepareForReRegistering")); },
       "Call to <private> service for executeCommandForServiceType: 1",
       "Completed executeCommandForServiceType: 1"},
  };
  for (const auto& c : cases) {
    capture.clear();
    c.run();
    ZelGlobalSettingsClient::sharedTaskQueue()->sync([] {});  // a write's attempts are done
    EXPECT_TRUE(capture.contains(c.call)) << c.call;
    EXPECT_TRUE(capture.contains(c.outcome)) << c.outcome;
  }
}

TEST_F(ZelGlobalSettingsClientTest, UnansweredAttemptsAreRetriedAndExhaustionIsRecorded) {
  client->setInteger(7, "n", std::nullopt);
  // The first attempt times out, the second is answered: the retry cleared the record.
  daemon->holdReads(1);
  client->setRecentException(NSException("Earlier", "left over"));
  EXPECT_EQ(client->integerForKey("n"), 7);
  EXPECT_EQ(client->recentException(), std::nullopt);
  EXPECT_TRUE(capture.contains(
      "dispatch_group_safe_wait timed out for <private> service for objectForServiceType:1 key:n"));

  // Every attempt unanswered: the empty result, and the record of the exhaustion.
  daemon->holdReads(3);
  const int before = daemon->seen().reads;
  EXPECT_EQ(client->integerForKey("n"), 0);
  EXPECT_EQ(daemon->seen().reads - before, 3);
  ASSERT_TRUE(client->recentException());
  EXPECT_EQ(client->recentException()->name(), OrvaneExceededMaxAttemptsException);
  EXPECT_EQ(client->recentException()->reason(), kOrvaneExceededMaxAttemptsReason);
  EXPECT_TRUE(capture.contains("exceeded max attempts while communicating with ConfigD"));

  // A read answered at its first attempt leaves the record in place.
  EXPECT_EQ(client->integerForKey("n"), 7);
  EXPECT_TRUE(client->recentException());
}

TEST_F(ZelGlobalSettingsClientTest, WithoutAPeerEveryAttemptFailsAtOnce) {
  InProcessClient lonely(OVNConfigServiceTypeYot, nullptr);
  EXPECT_EQ(lonely.stringForKey("x"), std::nullopt);
  EXPECT_TRUE(lonely.recentException());
  EXPECT_TRUE(capture.contains(
      "remoteObjectProxyForService:<private> failed. Will retry. Error: no connection"));
}

}  // namespace
