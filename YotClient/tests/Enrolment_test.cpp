// The enrolment road against the management-service stand-in over TLS, wired as the bootstrap
// daemon wires it: the test root as DER in a certificates folder, a revocation list, the
// registration token in the helper; then registration and the token.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "YotClient/OVNYotHttpHelper.h"
#include "YotClient/OVNYotJWTokenBroker.h"
#include "YotClient/OVNYotRegistration.h"
#include "YotClient/tests/ServiceProcess.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"
#include "platform/trust/Certificate.h"
#include "standins/ManagementService/ManagementService.h"

namespace {

using platform::codesign::testing::TestTLS;
using platform::foundation::Value;

// Records every callback of the handler and the token broker.
struct Recorder : OVNYotRegistrationHandlerDelegate, OVNYotJWTokenDelegate {
  // One record serves all four kinds of callback, and the fields a kind doesn't use keep their
  // defaults. The field order matters, since the callbacks fill it by position: kind, id,
  // password, retry count, reregister.
  struct Event {
    std::string kind;  // "registered", "failed", "token", "token-failed"
    std::string id, password;
    std::uint64_t retryCount = 0;
    bool reregister = false;
    std::optional<Value::Dictionary> token;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Event> events;

  // Notifies after the event is in the list, under the mutex that await() also takes, so a waiter
  // can't miss an event between its check and its sleep.
  void add(Event e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // The n-th event (from 0); the bound is only a safety net.
  Event await(std::size_t n) {
    // The event is returned as a copy made under the lock, so the caller can keep it while later
    // callbacks let the vector grow.
    std::unique_lock lock(m);
    const bool arrived =
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() > n; });
    EXPECT_TRUE(arrived) << "no callback " << n;
    return arrived ? events[n] : Event{"none"};
  }
  void registrationHandlerDidCompleteWithEndpointId(OVNYotRegistrationHandler&,
                                                    const std::string& id,
                                                    const std::string& pw) override {
    add({"registered", id, pw});
  }
  void registrationHandlerDidFail(OVNYotRegistrationHandler&, std::uint64_t retryCount,
                                  bool reregister) override {
    add({"failed", "", "", retryCount, reregister});
  }
  void tokenHandlerDidCompleteTokenRequest(OVNYotJWTokenBroker&,
                                           const std::optional<Value::Dictionary>& token) override {
    Event e{"token"};
    e.token = token;
    add(e);
  }
  void tokenHandlerDidFail(OVNYotJWTokenBroker&, bool reregister) override {
    // The token broker reports no retry count, so 0 only fills the position before reregister.
    add({"token-failed", "", "", 0, reregister});
  }
};

// A record that registerWithServer accepts, in contrast to the default-constructed one that is
// refused further down.
OVNYotComputerStatus completeStatus() {
  OVNYotComputerStatus s = testComputerStatus();
  s.computerDescription = "Mac One";
  return s;
}

// Gives each test its own service, helper, recorder and handler. Brokers and further handlers made
// in a test share the recorder, so their events continue the same numbering.
class EnrolmentTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    standins::management::Options options;
    options.registrationTokens = {"T1"};
    service = std::make_unique<standins::management::ManagementService>(options);
    service->start();

    helper = testHttpHelper();
    helper->setRegToken("T1");
    helper->setServerAuthenticator(authenticatorTrusting(TestTLS::shared().root.certificate));
    recorder = std::make_shared<Recorder>();
    // With an hour's delay an armed retry stays pending long enough to be inspected, and does not
    // fire and add events or requests of its own.
    handler = OVNYotRegistrationHandler::initWithDelegate(
        recorder, helper, [](std::uint64_t) { return std::chrono::hours(1); });
  }

  // Builds an authenticator whose certificates folder holds just the given anchor, beside an empty
  // revocation list. The folder is removed after loading, so later handshakes rest on what was
  // read here, and a second call begins with a new folder.
  std::shared_ptr<OVNYotServerAuthenticator> authenticatorTrusting(
      const platform::trust::Certificate& anchor) {
    const auto der = platform::trust::certificateDER(anchor);
    tempRoot().writeFile("/Resources/certificates/root.der", std::string(der.begin(), der.end()));
    tempRoot().writeFile("/Resources/revocations.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    auto authenticator = std::make_shared<OVNYotServerAuthenticator>();
    authenticator->loadCertificates(tempRoot().path("/Resources/certificates").string());
    authenticator->loadRevocationList(tempRoot().path("/Resources/revocations.plist").string());
    std::filesystem::remove_all(tempRoot().path("/Resources/certificates"));
    return authenticator;
  }

  // Declared first and so destroyed last: the fixture lets go of the handler, the recorder and the
  // helper before the service goes away.
  std::unique_ptr<standins::management::ManagementService> service;
  std::shared_ptr<OVNYotHttpHelper> helper;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<OVNYotRegistrationHandler> handler;
};

// Follows one endpoint through four events: registered (0), token (1), token refused (2),
// registered again (3).
TEST_F(EnrolmentTest, RegistersGetsATokenAndRegistersAgainWhenForgotten) {
  ASSERT_TRUE(handler->registerWithServer(service->baseURL(), "", "", completeStatus()));
  auto registered = recorder->await(0);
  ASSERT_EQ(registered.kind, "registered");
  EXPECT_FALSE(registered.id.empty());
  EXPECT_EQ(handler->retryCount(), 0u);

  auto journal = service->journal();
  // Exactly one entry shows that a registration takes a single request.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].path, "/register");
  EXPECT_EQ(journal[0].header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(journal[0].header("User-Agent"), "Orvane YOT Client/Unknown macOS sessions regToken");

  auto tokens = OVNYotJWTokenBroker::initWithDelegate(recorder, helper);
  tokens->request(service->baseURL(), registered.id, registered.password);
  auto token = recorder->await(1);
  ASSERT_EQ(token.kind, "token");
  ASSERT_TRUE(token.token);
  EXPECT_EQ(*token.token->find("device_id")->asString(), "device-" + registered.id);
  // Entry 0 is the registration, so the token request is entry 1.
  EXPECT_EQ(service->journal().at(1).header("Accept"), "application/json");

  // A forgotten endpoint: the service asks it to register again.
  service->forget(registered.id);
  // The same credentials that worked a moment ago are now refused, since only the service's record
  // has changed.
  tokens->request(service->baseURL(), registered.id, registered.password);
  auto refused = recorder->await(2);
  EXPECT_EQ(refused.kind, "token-failed");
  EXPECT_TRUE(refused.reregister);
  EXPECT_FALSE(helper->needsReregistration()) << "the flag is reset once read";

  // Registering with the old id and password keeps the id but yields a new password, so an owner
  // has to store the credentials again after every success.
  ASSERT_TRUE(handler->registerWithServer(service->baseURL(), registered.id, registered.password,
                                          completeStatus()));
  auto again = recorder->await(3);
  ASSERT_EQ(again.kind, "registered");
  EXPECT_EQ(again.id, registered.id);
  EXPECT_NE(again.password, registered.password);
}

// All five failures go through one handler, so n is both the index of the event and the retry
// count expected in it: "202" gives event 0 with count 0, "two colons" event 4 with count 4. A
// failure reported twice would shift the events after it and break the match.
TEST_F(EnrolmentTest, EveryFailedRegistrationIsReportedOnceAndAFirstOneRetries) {
  struct Case {
    const char* name;
    standins::management::ScriptedAnswer answer;
  };
  auto status = [](int s, std::string body) {
    standins::management::ScriptedAnswer a;
    a.path = "/register";
    a.status = s;
    a.body = std::move(body);
    return a;
  };
  auto dropped = status(0, "");
  dropped.drop = true;
  // A 202 fails although it carries a body, and a 200 fails when its body is empty or doesn't
  // split into one id and one password.
  const Case cases[] = {
      {"202", status(202, "aWQ6cHc=")},
      {"500", status(500, "")},
      {"dropped", dropped},
      {"empty 200", status(200, "")},
      {"two colons", status(200, "YTpiOmM=")},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->script(c.answer);
    // Returns true even though the scripted answer makes the registration fail: the failure is
    // only known once the reply is in.
    ASSERT_TRUE(handler->registerWithServer(service->baseURL(), "", "", completeStatus()));
    auto failed = recorder->await(n);
    EXPECT_EQ(failed.kind, "failed");
    EXPECT_EQ(failed.retryCount, n) << "the count is reported before it rises";
    EXPECT_TRUE(handler->retryPending());
    ++n;
  }
  // After five failures the count stands at 5, one above the last reported value.
  EXPECT_EQ(handler->retryCount(), n);

  // A known endpoint (a password is set) does not retry.
  auto known = OVNYotRegistrationHandler::initWithDelegate(
      recorder, helper, [](std::uint64_t) { return std::chrono::hours(1); });
  service->script(status(500, ""));
  // A separate handler, since the first one still has a retry pending. The recorder is shared, so
  // this failure is event 5.
  ASSERT_TRUE(known->registerWithServer(service->baseURL(), "id", "pw", completeStatus()));
  EXPECT_EQ(recorder->await(n).kind, "failed");
  EXPECT_FALSE(known->retryPending());

  // An incomplete record sends nothing.
  const auto before = service->journal().size();
  // The refusal is immediate and comes as the return value, so there is no event to wait for; the
  // journal must keep its length.
  EXPECT_FALSE(known->registerWithServer(service->baseURL(), "", "", OVNYotComputerStatus()));
  EXPECT_EQ(service->journal().size(), before);
}

// A first registration fails, arming a retry; the owner registers again before it fires, and
// succeeds: the retry goes, and nothing is ever sent without the computer status.
TEST_F(EnrolmentTest, ASuccessEndsThePendingRetry) {
  standins::management::ScriptedAnswer refused;
  refused.path = "/register";
  refused.status = 500;
  // The scripted answer serves one request. The second registration below gets the service's
  // normal reply.
  service->script(refused);
  ASSERT_TRUE(handler->registerWithServer(service->baseURL(), "", "", completeStatus()));
  ASSERT_EQ(recorder->await(0).kind, "failed");
  ASSERT_TRUE(handler->retryPending());
  // Called while the retry is still armed, which is the state this test is about.
  ASSERT_TRUE(handler->registerWithServer(service->baseURL(), "", "", completeStatus()));
  ASSERT_EQ(recorder->await(1).kind, "registered");
  EXPECT_FALSE(handler->retryPending()) << "the retry would have posted an empty document";
  EXPECT_EQ(handler->retryCount(), 0u);

  // What the retry would have run sends nothing now; the next registration is the owner's.
  handler->registerEndpoint();
  ASSERT_TRUE(handler->registerWithServer(service->baseURL(), "", "", completeStatus()));
  EXPECT_EQ(recorder->await(2).kind, "registered");
  const auto journal = service->journal();
  // The three entries are the refused request, the success after it and the last registration. A
  // request sent by registerEndpoint() would make a fourth.
  ASSERT_EQ(journal.size(), 3u);
  for (const auto& entry : journal) EXPECT_NE(entry.bodySize, 0u) << entry.path;
}

TEST_F(EnrolmentTest, OnlyTheShippedAuthorityAndOnlyTLS) {
  // Another authority, even one the system trusts, is refused and marks the roll-over flag.
  auto other = authenticatorTrusting(TestTLS::shared().otherRoot.certificate);
  // The handler already holds this helper, so exchanging the authenticator in it is enough to
  // affect the next registration.
  helper->setServerAuthenticator(other);
  ASSERT_TRUE(handler->registerWithServer(service->baseURL(), "", "", completeStatus()));
  EXPECT_EQ(recorder->await(0).kind, "failed");
  EXPECT_TRUE(other->serverAuthFailed());
  // The certificate is refused during the TLS handshake, before any HTTP request is sent, so the
  // service has nothing to record.
  EXPECT_TRUE(service->journal().empty()) << "nothing reached the service";

  // A plain-HTTP server address fails before any credential is built.
  auto plain = OVNYotRegistrationHandler::initWithDelegate(
      recorder, helper, [](std::uint64_t) { return std::chrono::hours(1); });
  std::string http = service->baseURL();
  http.replace(0, 5, "http");
  // The unsuitable scheme is not refused by the return value either; it arrives as a "failed"
  // event like the other failures.
  ASSERT_TRUE(plain->registerWithServer(http, "", "", completeStatus()));
  EXPECT_EQ(recorder->await(1).kind, "failed");
  EXPECT_TRUE(service->journal().empty());
}

}  // namespace
