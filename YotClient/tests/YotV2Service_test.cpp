// The version 2 senders against the management-service stand-in over TLS: the data feed, the
// command responses and the migration, with an endpoint registered and a token issued first.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "YotClient/CommandResponse.h"
#include "YotClient/DataFeed.h"
#include "YotClient/MigrationBroker.h"
#include "YotClient/OVNYotHttpHelper.h"
#include "YotClient/OVNYotJWTokenBroker.h"
#include "YotClient/OVNYotMessageTrails.h"
#include "YotClient/OVNYotRegistration.h"
#include "YotClient/YotV2.h"
#include "YotClient/tests/FakeClock.h"
#include "YotClient/tests/ServiceProcess.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "platform/trust/Certificate.h"
#include "standins/ManagementService/ManagementService.h"

namespace {

using platform::codesign::testing::TestTLS;
using platform::foundation::Data;
using platform::foundation::Value;

// Each test drives one sender and reads the outcome from two sides: the delegate callbacks, which
// Reports turns into text lines, and the journal and upload lists that the service keeps. The
// senders share one helper, whose token and ids go into their requests, so SetUp has to register,
// fetch a token and fill in the helper before a test body runs. A reply may arrive after the
// sending call has returned, so the tests wait with await or eventually before they compare. Time
// in the data-feed tests is a fake clock that they move by hand, so no test sits out a real
// minute.
Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// Checks the condition after each short pause until it holds; the bound is a safety net.
bool eventually(const std::function<bool()>& condition) {
  // The steady clock keeps the bound at 60 seconds even if the system time is changed during the
  // run.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tried before the bound is looked at, so one that already holds returns true
  // without a pause.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every report of every delegate, as lines in arrival order.
struct Reports : OVNYotRegistrationHandlerDelegate,
                 OVNYotJWTokenDelegate,
                 DataFeedHandlerDelegate,
                 OVNYotCommandResponseHandlerDelegate,
                 MigrationBrokerDelegate {
  // The mutex guards only the lines. The captured values below are written before add takes the
  // lock, so a test may read them once await has shown it the matching line.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // Callbacks store these first and call add last. In the other order a test woken by the line
  // could read an old id or an empty token.
  std::string id, password;
  std::optional<Value::Dictionary> token;
  std::map<std::string, std::string> identity;
  std::string migratedServer;

  void add(const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
    cv.notify_all();
  }
  // Waits until `n` lines arrived (the bound is a safety net) and answers them all.
  std::vector<std::string> await(std::size_t n) {
    // The count runs from the last clear, not from the last await. SetUp therefore waits for 1 and
    // then for 2, and the second call also returns the first line.
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return lines.size() >= n; }))
        << "only " << lines.size() << " reports";
    // The copy is made under the lock, so a line that arrives later cannot change what the test
    // compares.
    return lines;
  }
  // Only the lines go; the captured values stay until the next callback replaces them. Call it
  // before the action under test, or older lines count towards the next await.
  void clear() {
    std::lock_guard lock(m);
    lines.clear();
  }

  void registrationHandlerDidCompleteWithEndpointId(OVNYotRegistrationHandler&,
                                                    const std::string& i,
                                                    const std::string& pw) override {
    id = i;
    password = pw;
    add("registered");
  }
  void registrationHandlerDidFail(OVNYotRegistrationHandler&, std::uint64_t, bool) override {
    add("registration failed");
  }
  // The line is added even when no token came with the callback, so "token" alone does not prove
  // that the optional is filled.
  void tokenHandlerDidCompleteTokenRequest(OVNYotJWTokenBroker&,
                                           const std::optional<Value::Dictionary>& t) override {
    token = t;
    add("token");
  }
  void tokenHandlerDidFail(OVNYotJWTokenBroker&, bool) override { add("token failed"); }

  void sendDataDidCompleteWithFileId(const std::string& f) override { add("complete " + f); }
  // Both flags become words so that one string comparison covers them: del false and rereg false
  // give "fail f keep", del true gives "fail f delete".
  void sendDataDidFailWithFileId(const std::string& f, bool del, bool rereg) override {
    add("fail " + f + (del ? " delete" : " keep") + (rereg ? " rereg" : ""));
  }
  void sendDataWillBePostponedWithFileId(const std::string& f,
                                         platform::foundation::Date until) override {
    // The cast drops fractions of a second, so the text can be compared with a whole number of
    // seconds worked out in the test.
    add("postpone " + f + " " +
        std::to_string(static_cast<long long>(until.timeIntervalSince1970())));
  }
  void purgeUploads() override { add("purge"); }
  void requestTokenRefresh() override { add("refresh"); }
  void setNeedsBackoffFor(double s) override {
    // The cast to int makes 60.0 read "backoff 60", without the decimals that to_string adds to a
    // double.
    add("backoff " + std::to_string(static_cast<int>(s)));
  }

  void commandResponseDidFailWithNeedsReregistration(bool rereg) override {
    add(std::string("response failed") + (rereg ? " rereg" : ""));
  }

  // The line carries just the migration token; the identity and the server are kept in fields
  // because the tests check them one by one.
  void migrationDidSucceedWithResponse(const std::map<std::string, std::string>& r,
                                       const std::string& t, const std::string& server) override {
    identity = r;
    migratedServer = server;
    add("migrated " + t);
  }
  void migrationDidFailWithError(const std::string& e, const std::string& t) override {
    add("migration failed " + t + ": " + e);
  }
};

// Starts from the shared test status and adds a description. SetUp registers with it, and the
// migration test posts the XML made from it.
OVNYotComputerStatus completeStatus() {
  OVNYotComputerStatus s = testComputerStatus();
  s.computerDescription = "Mac One";
  return s;
}

// GoogleTest builds a new fixture for each test, so uploads, scripted answers and the counter do
// not carry over from one test to the next.
class YotV2ServiceTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // These are the tokens the service is told to accept: T1 for the registration in SetUp and
    // MIG-1 for the migration. The migration test uses another one, WRONG, to be refused.
    standins::management::Options options;
    options.registrationTokens = {"T1"};
    options.migrationTokens = {"MIG-1"};
    service = std::make_unique<standins::management::ManagementService>(options);
    service->start();

    helper = testHttpHelper();
    // The registration call below is not given this token, so it has to be on the helper
    // beforehand. It also ends the User-Agent that the data-feed test expects.
    helper->setRegToken("T1");
    // The test root is written in DER form into the folder the authenticator loads, so that TLS
    // connections to the service can be checked against it.
    const auto der = platform::trust::certificateDER(TestTLS::shared().root.certificate);
    tempRoot().writeFile("/Resources/certificates/root.der", std::string(der.begin(), der.end()));
    // The dictionary is empty, so there is a list to load but it revokes no certificate.
    tempRoot().writeFile("/Resources/revocations.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    auto authenticator = std::make_shared<OVNYotServerAuthenticator>();
    authenticator->loadCertificates(tempRoot().path("/Resources/certificates").string());
    authenticator->loadRevocationList(tempRoot().path("/Resources/revocations.plist").string());
    // The authenticator is handed over with its certificates and revocation list loaded, and
    // before the first request leaves through this helper.
    helper->setServerAuthenticator(authenticator);

    reports = std::make_shared<Reports>();
    // The callback answers one hour for every argument, far beyond the 60 seconds that await
    // allows.
    auto registration = OVNYotRegistrationHandler::initWithDelegate(
        reports, helper, [](std::uint64_t) { return std::chrono::hours(1); });
    // A failed ASSERT leaves SetUp at once, and GoogleTest then skips the test body, so no test
    // runs with a half-filled helper.
    ASSERT_TRUE(registration->registerWithServer(service->baseURL(), "", "", completeStatus()));
    ASSERT_EQ(reports->await(1).back(), "registered");
    auto tokens = OVNYotJWTokenBroker::initWithDelegate(reports, helper);
    // The id and password come from the registration callback, so this request has to follow the
    // wait for "registered".
    tokens->request(service->baseURL(), reports->id, reports->password);
    ASSERT_EQ(reports->await(2).back(), "token");
    // From here on the helper holds the full identity. The senders take their bearer token and
    // device and tenant headers from it, not from Reports.
    helper->setEndpointId(reports->id);
    helper->setPassword(reports->password);
    helper->setJwtToken(*reports->token->find("access_token")->asString());
    helper->setDeviceId(*reports->token->find("device_id")->asString());
    helper->setTenantId(*reports->token->find("tenant_id")->asString());
    // Dropping the two setup lines lets a test body count its own reports from one.
    reports->clear();
    counter = std::make_shared<std::int64_t>(0);
  }

  // A data-feed handler whose broker uses the test's helper and a counter of its own.
  std::shared_ptr<DataFeedHandler> feedHandler(std::shared_ptr<OVNYotClock> clock) {
    // The lambdas capture a copy of the shared pointer rather than the fixture, so the counter
    // lives as long as the handler that uses it.
    auto c = counter;
    auto handler = DataFeedHandler::initWithDelegate(
        reports, std::move(clock), helper,
        DataFeedUploadCounter{[c] { return *c; }, [c](std::int64_t v) { *c = v; }});
    handler->setPreferredServerWithUrl(service->baseURL());
    return handler;
  }

  // The device id is read at the time of the call, so it has to be set on the helper. The same
  // path serves to script an answer and to check the journal.
  std::string feedPath() const {
    return "/v2/data_feed/device/" + *helper->deviceId() + "/feed_id/scheduled_query";
  }

  std::unique_ptr<standins::management::ManagementService> service;
  std::shared_ptr<OVNYotHttpHelper> helper;
  std::shared_ptr<Reports> reports;
  std::shared_ptr<std::int64_t> counter;
};

TEST_F(YotV2ServiceTest, DataFeedDeliversCountsAndPacesCycles) {
  auto clock = std::make_shared<FakeClock>();
  auto handler = feedHandler(clock);
  // The 16 bytes of JSON and 2000 equal letters compress well, so the compressed length is clearly
  // different from the body size and the counter check can tell them apart.
  const std::string result = "{\"rows\":[1,2,3]}" + std::string(2000, 'x');
  // The sink has to exist before the send, or the lines logged by it are missed.
  platform::log::CaptureSink capture;
  // The id contains %s and %n on purpose: used as a format string it would not come out unchanged
  // in the log and the report.
  handler->sendData({bytes(result)}, {"f1%s%n"});
  EXPECT_EQ(reports->await(1), std::vector<std::string>{"complete f1%s%n"});
  EXPECT_TRUE(capture.contains("datafeed : sendData called with fileId: f1%s%n to server " +
                               service->baseURL() + " for deviceId: " + *helper->deviceId()))
      << "outside values reach the log verbatim";
  EXPECT_TRUE(capture.contains("datafeed : Successful data upload"));
  auto uploads = service->v2Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].kind, "data_feed");
  EXPECT_EQ(uploads[0].body, result) << "inflated to what was sent";
  EXPECT_EQ(uploads[0].deviceHeader, *helper->deviceId());
  EXPECT_EQ(uploads[0].tenantHeader, "tenant-1");
  // The counter grows by the compressed bytes, not by the 2016 bytes of the result. It is checked
  // against what the service received and against a separate compression of the same data.
  EXPECT_EQ(*counter, static_cast<std::int64_t>(uploads[0].compressedLength));
  EXPECT_EQ(*counter, static_cast<std::int64_t>(NSData::compressed(bytes(result))->size()));
  auto journal = service->journal();
  // The journal also holds the registration and token requests from SetUp, so the upload is its
  // last entry.
  EXPECT_EQ(journal.back().path, feedPath());
  EXPECT_EQ(journal.back().header("Authorization"), "Bearer " + *helper->jwtToken());
  EXPECT_EQ(journal.back().header("User-Agent"), "Orvane YOT Client/Unknown macOS sessions T1");

  // Ten seconds later every id waits until a minute after the first cycle.
  reports->clear();
  // This is the start of the first cycle. Ten seconds later is still inside its minute, so the
  // time reported is first + 60, not the current time + 60.
  const auto first = clock->wall;
  clock->wall = first + 10;
  // The id f2 is listed twice and is reported twice, in list order: postponed ids are not merged.
  handler->sendData({bytes("a"), bytes("b"), bytes("a")}, {"f2", "f3", "f2"});
  const std::string until =
      std::to_string(static_cast<long long>(first.timeIntervalSince1970()) + 60);
  EXPECT_EQ(reports->await(3),
            (std::vector<std::string>{"postpone f2 " + until, "postpone f3 " + until,
                                      "postpone f2 " + until}));
  // A postponed call leaves the start of the cycle alone. If it moved, frequent calls would push
  // the next upload back again and again.
  EXPECT_EQ(handler->lastSendingTime(), first);

  // Without a device id nothing is sent and nothing reported.
  reports->clear();
  // At 61 seconds the minute is over, so pacing cannot be the reason that nothing is sent.
  clock->wall = first + 61;
  helper->setDeviceId(std::nullopt);
  const auto before = service->journal().size();
  handler->sendData({bytes("a")}, {"f4"});
  EXPECT_EQ(service->journal().size(), before);
  EXPECT_TRUE(reports->lines.empty());
}

TEST_F(YotV2ServiceTest, DataFeedFailuresReportAsTheServiceAsks) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> reports;
  };
  // The expected lines are in order: backoff, purge and refresh come before the line for the file.
  // Statuses 400, 413 and 500 give the result up, while 401, 403, 429, 502 and 503 keep it. A
  // Retry-After of "inf" falls back to 60 seconds.
  const std::vector<Case> cases = {
      {400, {}, "", {"fail f delete"}},
      {413, {}, "", {"fail f delete"}},
      {500, {}, "", {"fail f delete"}},
      {401, {}, "", {"refresh", "fail f keep"}},
      {403, {}, "", {"purge", "refresh", "fail f keep"}},
      {503, {}, "", {"backoff 60", "fail f keep"}},
      {429,
       {{"retry-after", "300"}},
       R"({"purge": true})",
       {"backoff 300", "purge", "fail f keep"}},
      {429, {{"Retry-After", "inf"}}, "", {"backoff 60", "fail f keep"}},
      {502, {}, "", {"fail f keep"}},
  };
  auto clock = std::make_shared<FakeClock>();
  auto handler = feedHandler(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A scripted answer serves one request on its path, so each case scripts its own just before
    // it sends.
    standins::management::ScriptedAnswer answer;
    answer.path = feedPath();
    answer.status = c.status;
    answer.headers = c.headers;
    answer.body = c.body;
    service->script(answer);
    reports->clear();
    // Exactly 60 seconds are enough for a new cycle. Without this step the second case would be
    // postponed and never reach its scripted answer.
    clock->wall = clock->wall + 60;
    handler->sendData({bytes("payload")}, {"f"});
    EXPECT_EQ(reports->await(c.reports.size()), c.reports);
  }
  EXPECT_EQ(*counter, 0) << "nothing was accepted";

  // The service's own refusals: a token past its lifetime and another device's path.
  reports->clear();
  // No answer is scripted here. The service itself turns down a token it did not issue, and the
  // reports are the same as for the scripted 401.
  helper->setJwtToken("jwt-unknown");
  clock->wall = clock->wall + 60;
  handler->sendData({bytes("payload")}, {"f"});
  EXPECT_EQ(reports->await(2), (std::vector<std::string>{"refresh", "fail f keep"}));
}

TEST_F(YotV2ServiceTest, DataFeedTakesAPrefixWithinTenMebibytes) {
  // The walk alone, with a broker that records what it is given.
  struct Recording : DataFeedBrokerProtocol {
    // Keeps the id and size of each result in the order given. It never reports back, so the lines
    // in this test come from the handler itself and are read without await.
    std::vector<std::pair<std::string, std::size_t>> sent;
    std::shared_ptr<DataFeedBrokerDelegate> delegate() const override { return nullptr; }
    void sendData(const Data& d, const std::string& id, const std::string&) override {
      sent.emplace_back(id, d.size());
    }
  };
  const std::size_t MiB = 1024 * 1024;
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::string> sent;
  };
  // The walk stops at the first result that would pass the limit. 6 + 5 MiB is too much, so "1"
  // stays behind, and so does "2" although its 1024 bytes would fit. Exactly 10 MiB in total still
  // goes, one byte more does not, and a single result above the limit is not sent.
  const Case cases[] = {
      {{6 * MiB, 5 * MiB, 1024}, {"0"}},
      {{10 * MiB - 1, 1}, {"0", "1"}},
      {{10 * MiB - 1, 2}, {"0"}},
      {{10 * MiB + 1}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // A new clock and handler for each case keep the pacing of the previous case from postponing
    // this one.
    auto clock = std::make_shared<FakeClock>();
    auto recording = std::make_shared<Recording>();
    auto handler = DataFeedHandler::initWithDelegate(reports, 60, recording, clock);
    reports->clear();
    std::vector<Data> data;
    std::vector<std::string> ids;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      // Builds a result of the wanted size filled with one letter. Its id is its position, which
      // is how the expected lists name it.
      data.emplace_back(c.sizes[k], 'x');
      ids.push_back(std::to_string(k));
    }
    handler->sendData(data, ids);
    std::vector<std::string> sent;
    for (const auto& s : recording->sent) sent.push_back(s.first);
    EXPECT_EQ(sent, c.sent);
    // Each result left behind gives one line; in the first case that is 3 - 1 = 2.
    EXPECT_EQ(reports->lines.size(), c.sizes.size() - c.sent.size()) << "the rest postponed";
    // The cycle counts as started even when the list is empty or nothing in it fits.
    EXPECT_EQ(handler->lastSendingTime(), clock->wall) << "a cycle started";
  }

  // Unequal lists pair up to the shorter: an id without data fails for good.
  auto recording = std::make_shared<Recording>();
  auto handler =
      DataFeedHandler::initWithDelegate(reports, 60, recording, std::make_shared<FakeClock>());
  reports->clear();
  handler->sendData({bytes("a")}, {"x", "y"});
  EXPECT_EQ(reports->lines, std::vector<std::string>{"fail y delete"});
  ASSERT_EQ(recording->sent.size(), 1u);
  // The first handler has already started its cycle, so a new one is needed. The recording is
  // kept, which is why the count below goes from one to two.
  handler =
      DataFeedHandler::initWithDelegate(reports, 60, recording, std::make_shared<FakeClock>());
  reports->clear();
  // The surplus result has no id to report it under, so there is no line for it.
  handler->sendData({bytes("a"), bytes("b")}, {"x"});
  EXPECT_TRUE(reports->lines.empty());
  EXPECT_EQ(recording->sent.size(), 2u) << "only the paired result went";
}

TEST_F(YotV2ServiceTest, CommandResponsesGoByComponentsAndLeaveTrails) {
  auto handler = CommandResponseHandler::initWithDelegate(reports, helper);
  // Trails are switched on before the first send because the end of the test looks for their
  // files.
  handler->enableMessageTrails(true);
  const std::string device = *helper->deviceId();
  const std::string answer = "{\"text\":\"Grüße, 東京 ✓\"}";
  std::size_t sent = 0;
  // The server is given once without and once with a trailing slash; both have to lead to the same
  // path.
  for (const std::string& base : {service->baseURL(), service->baseURL() + "/"}) {
    handler->setPreferredServerWithUrl(base);
    handler->sendCommandResponse(answer, device, "ALC", "c-9");
    ++sent;
    // Success is not reported: wait for the service to have it.
    ASSERT_TRUE(eventually([&] { return service->v2Uploads().size() == sent; }));
  }
  auto uploads = service->v2Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) {
    EXPECT_EQ(u.kind, "response");
    EXPECT_EQ(u.appId, "ALC");
    EXPECT_EQ(u.correlationId, "c-9");
    EXPECT_EQ(u.body, answer) << "UTF-8 intact";
  }
  const std::string path = "/v2/responses/device/" + device + "/app_id/ALC/correlation_id/c-9";
  // The journal also holds the requests from SetUp, so only paths that begin with the responses
  // prefix are compared.
  for (const auto& e : service->journal()) {
    if (e.path.rfind("/v2/responses", 0) == 0) {
      EXPECT_EQ(e.path, path) << "no double slash";
    }
  }
  EXPECT_TRUE(reports->lines.empty()) << "success is not reported";

  // A refused upload is reported, and its trail is still written.
  standins::management::ScriptedAnswer refused;
  refused.path = path;
  refused.status = 401;
  service->script(refused);
  handler->setPreferredServerWithUrl(service->baseURL());
  handler->sendCommandResponse(answer, device, "ALC", "c-9");
  EXPECT_EQ(reports->await(1), std::vector<std::string>{"response failed"});
  // The directory iterator throws if the folder does not exist, so a missing folder fails the test
  // as well.
  std::size_t trails = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           OVNYotMessageTrails::trailsFolder() + CommandResponseHandler::commandResponseDirName)) {
    EXPECT_EQ(entry.path().extension(), ".json");
    ++trails;
  }
  EXPECT_GE(trails, 1u);

  // Nothing goes out for an unusable server or an answer that is not UTF-8.
  const auto before = service->journal().size();
  handler->setPreferredServerWithUrl("");
  handler->sendCommandResponse(answer, device, "ALC", "c-9");
  handler->setPreferredServerWithUrl(service->baseURL());
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the text is invalid.
  handler->sendCommandResponse("\xC3\x28", device, "ALC", "c-9");
  EXPECT_EQ(service->journal().size(), before);

  // Identifiers cannot re-route the request.
  EXPECT_EQ(CommandResponseBroker::responseURL("https://h.test/b/", "d/../x", "A?b", ".."),
            "https://h.test/b/v2/responses/device/d%2F..%2Fx/app_id/A%3Fb/correlation_id/%2E%2E");
}

TEST_F(YotV2ServiceTest, MigrationRegistersWithTheNewServer) {
  // The customer id is set so that its absence from the request below shows a choice of the
  // migration headers, not a missing value.
  helper->setCustomerId("cust-1");
  auto broker = MigrationBroker::initWithServerUrl(service->baseURL(), "MIG-1", reports, helper);
  const std::string status = completeStatus().createStatusXML();
  broker->performEndpointMigrationWithComputerStatus(status);
  ASSERT_EQ(reports->await(1), std::vector<std::string>{"migrated MIG-1"});
  EXPECT_EQ(reports->migratedServer, service->baseURL());
  ASSERT_EQ(service->migratedEndpoints().size(), 1u);
  EXPECT_EQ(reports->identity.at("endpoint_id"), service->migratedEndpoints()[0]);
  EXPECT_EQ(reports->identity.at("device_id"), "device-" + service->migratedEndpoints()[0]);
  EXPECT_FALSE(reports->identity.at("password").empty());
  auto request = service->journal().back();
  EXPECT_EQ(request.path, "/v2/migrate");
  // The bearer is the migration token although the helper still holds the token from SetUp.
  EXPECT_EQ(request.header("Authorization"), "Bearer MIG-1");
  EXPECT_FALSE(request.header("Customer-Id"));
  EXPECT_EQ(request.header("accept-encoding"), "gzip");
  // The status XML goes out as it is: the body has the length of the text, unlike the compressed
  // data-feed uploads.
  EXPECT_EQ(request.bodySize, status.size());

  struct Case {
    std::string token;
    std::optional<int> scriptedStatus;
    std::string scriptedBody;
    std::string status;
    std::string error;
  };
  // A refused token and a 500 give the same error, even when the 500 carries a body. A 200 whose
  // body is empty or lacks the password fails in decoding, and an empty status has an error of its
  // own.
  const Case cases[] = {
      {"WRONG", {}, "", status, "Error: No response data available"},
      {"MIG-1", 200, "", status, "Error serializing migration response body"},
      {"MIG-1", 200, R"({"endpoint_id":"e","device_id":"d","tenant_id":"t"})", status,
       "Error serializing migration response body"},
      {"MIG-1", 500, R"({"endpoint_id":"e"})", status, "Error: No response data available"},
      {"MIG-1", {}, "", "", "Migration Failed: Unable to get computer status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " " + c.scriptedBody);
    // Rows without a scripted status are left to the service's own rules, which is how WRONG gets
    // refused.
    if (c.scriptedStatus) {
      standins::management::ScriptedAnswer answer;
      answer.path = "/v2/migrate";
      answer.status = *c.scriptedStatus;
      answer.body = c.scriptedBody;
      service->script(answer);
    }
    reports->clear();
    // The test drops its broker at the end of the statement, and the report still has to arrive.
    MigrationBroker::initWithServerUrl(service->baseURL(), c.token, reports, helper)
        ->performEndpointMigrationWithComputerStatus(c.status);
    EXPECT_EQ(reports->await(1),
              std::vector<std::string>{"migration failed " + c.token + ": " + c.error});
  }

  // Pinning protects only TLS: no token goes to a plain-HTTP server.
  reports->clear();
  const auto before = service->journal().size();
  MigrationBroker::initWithServerUrl("http://127.0.0.1:1", "MIG-1", reports, helper)
      ->performEndpointMigrationWithComputerStatus(status);
  EXPECT_EQ(reports->await(1),
            std::vector<std::string>{"migration failed MIG-1: Error: No response data available"});
  EXPECT_EQ(service->journal().size(), before);
}

TEST_F(YotV2ServiceTest, AGzipReplyIsDecodedWhenTheRequestAskedForItItself) {
  platform::net::URLRequest request(service->baseURL() + "/v2/migrate");
  request.httpMethod = "POST";
  // Setting this header by hand is the point of the test: the caller asks for gzip itself, as the
  // version 2 header sets do.
  request.setValueForHTTPHeaderField("gzip", "accept-encoding");
  request.setValueForHTTPHeaderField("Bearer MIG-1", "Authorization");
  const std::string status = completeStatus().createStatusXML();
  request.httpBody = bytes(status);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<Data> body;
  std::optional<platform::net::HTTPURLResponse> http;
  helper->sessionBroker()->dataWithRequest(
      request, [&](std::shared_ptr<OVNURLResponse> response, std::optional<Data> data) {
        // The response and body are stored under the lock before done is set, so the waiting test
        // sees them complete.
        std::lock_guard lock(m);
        http = OVNURLResponseV2::httpResponse(response);
        body = data;
        done = true;
        cv.notify_all();
      });
  std::unique_lock lock(m);
  // The predicate also covers a reply that arrives before the wait begins, when the notification
  // would otherwise be lost.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
  ASSERT_TRUE(http && body);
  EXPECT_EQ(http->valueForHTTPHeaderField("content-encoding"), "gzip") << "the reply was packed";
  // The header still says gzip while the body is already plain. Decoding needs readable JSON, so
  // it would fail on a body that was still packed.
  EXPECT_TRUE(MigrationResponse::decode(*body)) << std::string(body->begin(), body->end());
}

}  // namespace
