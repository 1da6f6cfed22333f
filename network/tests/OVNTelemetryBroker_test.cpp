// The telemetry upload against the telemetry store stand-in (HTTPS, test CA): object paths by
// UTC hour across midnight, the added keys replacing the record's own, the request's method and
// headers, refused records that send nothing, and each upload answered once and announced once
// with the result.

#include "network/OVNTelemetryBroker.h"

#include "ipc/OVNDistributedNotificationCenter.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/testing/TempRootTest.h"
#include "standins/TelemetryServer/TelemetryServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace {

using platform::foundation::Date;
using platform::foundation::Value;
using Dictionary = Value::Dictionary;

// The announcements of uploads seen by this process.
struct Announcements {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> results;

  // The object's own address is the key of the registration, and the callback uses its members.
  // The destructor removes the observer under the same key, so no later announcement reaches a
  // dead object.
  Announcements() {
    OVNDistributedNotificationCenter::addObserver(
        this,
        [this](const OVNDistributedNotificationCenter::Notification& n) {
          std::lock_guard<std::mutex> lock(mutex);
          results.push_back(OVNDistributedNotificationCenter::userInfoString(
                                n, kOVNTelemetryBrokerSendDataResultKey)
                                .value_or("<none>"));
          changed.notify_all();
        },
        std::string(kOVNTelemetryBrokerSentDataNotification));
  }
  ~Announcements() { OVNDistributedNotificationCenter::removeObserver(this); }
  // Returns a copy taken under the lock once count results are there, or whatever has arrived
  // after 30 seconds. Callers must therefore check the size before they index; the copy may also
  // hold more than count.
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return results.size() >= count; });
    return results;
  }
};

class OVNTelemetryBrokerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    platform::codesign::testing::TestTLS::shared().installSystemAnchors(
        tempRoot().path("/etc/ssl").string());
    store = std::make_unique<standins::telemetry::TelemetryServer>(
        standins::telemetry::Options{.folder = tempRoot().path("/store").string()});
    store->start();
    // The handler is cut off from its surroundings: it does not wait at creation, does not follow
    // the configuration daemon or the system proxy settings, and its notify callback does nothing.
    OVNURLSessionHandler::Options options;
    options.creationWait = 0;
    options.monitorQueue = false;
    options.followConfigurationDaemon = false;
    options.followSystemProxySettings = false;
    options.notify = [](const std::string&, const Value&) {};
    handler = OVNURLSessionHandler::create(options);
  }

  // A broker whose clock and object names the test gives.
  std::shared_ptr<OVNTelemetryBroker> broker(std::optional<std::string> server = std::nullopt) {
    OVNTelemetryBroker::Environment environment;
    environment.handler = handler;
    // Reads the member at the time of the call, so a test moves the clock by assigning now between
    // two sends, with the same broker.
    environment.now = [this] { return now; };
    environment.uuid = [this] {
      // The prefix ends with ten digits of the last UUID group, which needs twelve. As n starts at
      // 10 and is raised first, the names end in 11, 12 and so on, and stay well formed up to 99.
      return "E621E1F8-C36C-495A-93FC-0C247A3E6E" + std::to_string(++n);
    };
    // The test is for a missing server, not an empty one: "" is passed on as given, which the case
    // with no server address needs.
    return OVNTelemetryBroker::initWithDomain(server ? server : store->baseURL() + "/telemetry",
                                              environment);
  }

  // Sends and collects every reply.
  std::vector<std::optional<std::string>> send(const std::shared_ptr<OVNTelemetryBroker>& b,
                                               const std::optional<Dictionary>& record) {
    // Replies go into a list so that a second answer to one upload would show. The list is
    // returned right after sendTelemetry, so the tests count on the answer being given before that
    // call returns. An empty optional in it means success.
    std::vector<std::optional<std::string>> replies;
    b->sendTelemetry(record, "install",
                     [&](std::optional<std::string> r) { replies.push_back(std::move(r)); });
    return replies;
  }

  static Dictionary record() {
    Dictionary d;
    d.set("step", "download");
    // These two keys are the ones the broker sets itself; the value "old" would show up in the
    // stored object if it were not replaced. The step key must survive.
    d.set("datetime", "old");
    d.set("telemetry-type", "old");
    return d;
  }

  std::unique_ptr<standins::telemetry::TelemetryServer> store;
  std::shared_ptr<OVNURLSessionHandler> handler;
  Date now;
  int n = 10;
};

TEST_F(OVNTelemetryBrokerTest, UploadsGoToNewObjectsUnderTheUTCHourAcrossMidnight) {
  Announcements announced;
  auto b = broker();
  // 2026-12-17 23:59:59.999 UTC, then a millisecond later.
  now = Date::dateWithTimeIntervalSince1970(1797551999.999);
  EXPECT_EQ(send(b, record()), (std::vector<std::optional<std::string>>{std::nullopt}));
  now = Date::dateWithTimeIntervalSince1970(1797552000.0);
  EXPECT_EQ(send(b, record()), (std::vector<std::optional<std::string>>{std::nullopt}));

  // One millisecond moves the second object to another day and to hour 00. The UUID letters, upper
  // case when handed out, are lower case in the path.
  EXPECT_EQ(store->storedPaths(),
            (std::vector<std::string>{
                "/telemetry/2026/12/17/23/e621e1f8-c36c-495a-93fc-0c247a3e6e11.json",
                "/telemetry/2026/12/18/00/e621e1f8-c36c-495a-93fc-0c247a3e6e12.json"}));
  std::ifstream in(store->fileFor(store->storedPaths().front()));
  auto stored = platform::foundation::JSONSerialization::JSONObjectWithString(
      std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(stored && stored->asDictionary());
  const auto& body = *stored->asDictionary();
  // The time has six fraction digits and no zone suffix: 999 milliseconds become 999000.
  EXPECT_EQ(*body.find("datetime")->asString(), "2026-12-17T23:59:59.999000");
  EXPECT_EQ(*body.find("telemetry-type")->asString(), "install");
  EXPECT_EQ(*body.find("step")->asString(), "download");

  auto journal = store->journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "PUT");
  EXPECT_EQ(journal[0].header("Content-Type"), "application/json");
  EXPECT_EQ(journal[0].header("Accept"), "application/vnd.error+json,application/json");
  EXPECT_EQ(journal[0].header("x-amz-acl"), "bucket-owner-full-control");
  // Announcements take their own way through the distributed centre and may come later than the
  // reply, hence the wait. Their text names the server address without the hour folders and the
  // object name.
  auto results = announced.waitFor(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "'install' telemetry was successfully uploaded to " + store->baseURL() +
                            "/telemetry (status code: 200).");
}

TEST_F(OVNTelemetryBrokerTest, EveryStatusOutsideTwoHundredsFailsWithItsStatusOnceAndIsAnnounced) {
  Announcements announced;
  auto b = broker();
  struct Case {
    int status;
    std::optional<std::string> reply;
  };
  std::vector<Case> cases{
      {201, std::nullopt},
      {204, std::nullopt},
      {404, "Failed to upload the 'install' telemetry (status code: 404); error: (null)"},
      {500, "Failed to upload the 'install' telemetry (status code: 500); error: (null)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    store->forceStatus(c.status);
    EXPECT_EQ(send(b, record()), (std::vector<std::optional<std::string>>{c.reply}));
  }
  auto results = announced.waitFor(cases.size());
  ASSERT_EQ(results.size(), cases.size()) << "one announcement per upload";
  // A failure is announced with the same text as the reply. A success replies with nothing, so its
  // status, 201 in the first case, can be seen only in the announcement. The indexes rely on
  // announcements arriving in upload order.
  EXPECT_EQ(results[2], *cases[2].reply);
  EXPECT_NE(results[0].find("(status code: 201)"), std::string::npos);
}

TEST_F(OVNTelemetryBrokerTest, ATransportFailureIsAnsweredOnceWithTheUploadResult) {
  auto b = broker("https://127.0.0.1:1");
  auto replies = send(b, record());
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the error text open. Status 0 stands for no HTTP response, and -1004 is the
  // URL loading error for a host that cannot be connected to.
  EXPECT_EQ(replies[0]->rfind("Failed to upload the 'install' telemetry (status code: 0); error: "
                              "Error Domain=NSURLErrorDomain Code=-1004",
                              0),
            0u)
      << *replies[0];
}

TEST_F(OVNTelemetryBrokerTest, AnUntrustedStoreIsRefusedBeforeTheUploadAndSaidLocally) {
  const auto& tls = platform::codesign::testing::TestTLS::shared();
  standins::telemetry::TelemetryServer selfSigned(
      {.folder = tempRoot().path("/other").string(), .identity = tls.identity(tls.selfSigned)});
  selfSigned.start();
  auto b = broker(selfSigned.baseURL());
  std::vector<std::string> local;
  // Passing b as the object limits the observer to this broker's own notifications. The callback
  // writes to a local vector, so it is removed before that vector goes out of scope.
  auto token = platform::foundation::NotificationCenter::defaultCenter().addObserver(
      kOVNTelemetryBrokerSentDataNotification, b, [&](const platform::foundation::Notification& n) {
        local.push_back(*n.userInfo.find(kOVNTelemetryBrokerSendDataResultKey)->asString());
      });
  auto replies = send(b, record());
  platform::foundation::NotificationCenter::defaultCenter().removeObserver(token);
  // Once per route of the default chain (system settings, direct), each refused.
  EXPECT_EQ(local, std::vector<std::string>(2, "Connection did cancel authentication challenge"));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]);
  // -999 is the URL loading error for a cancelled request, which follows from the cancelled
  // challenge. Two routes are refused, yet the caller gets one reply, and the empty journal shows
  // that no record was sent.
  EXPECT_NE(replies[0]->find("Code=-999"), std::string::npos) << *replies[0];
  EXPECT_TRUE(selfSigned.journal().empty());
}

TEST_F(OVNTelemetryBrokerTest, RefusedRecordsSendNothing) {
  Dictionary withDate = record();
  // JSON has no date type, so a record with a Date value cannot be written and has to be turned
  // down as a whole.
  withDate.set("when", Date::dateWithTimeIntervalSince1970(0));
  struct Case {
    std::optional<std::string> server;
    std::optional<Dictionary> record;
    std::string reply;
  };
  for (const Case& c :
       {Case{"", record(), "No telemetry server address specified. Telemetry disabled."},
        Case{std::nullopt, std::nullopt, "The given data object is invalid"},
        Case{std::nullopt, Dictionary{}, "The given data object is invalid"},
        Case{std::nullopt, withDate, "The given data object is invalid"}}) {
    SCOPED_TRACE(c.reply);
    auto b = broker(c.server);
    EXPECT_EQ(send(b, c.record), (std::vector<std::optional<std::string>>{c.reply}));
  }
  EXPECT_TRUE(store->journal().empty());
}

}  // namespace
