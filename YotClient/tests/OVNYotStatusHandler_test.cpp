// Statuses against the management-service stand-in as a process, with a fake clock for the
// message cache's lifetimes.

#include <gtest/gtest.h>

#include <filesystem>

#include "YotClient/OVNYotNamespaces.h"
#include "YotClient/OVNYotStatusHandler.h"
#include "YotClient/tests/FakeClock.h"
#include "YotClient/tests/ServiceProcess.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Value;

// Records every outcome in order, so a test can tell a new one by the growing size. The last cache
// handed over for serialising is kept for inspection.
struct Owner : OVNYotStatusHandlerDelegate {
  std::vector<std::string> outcomes;
  int serialized = 0;
  Value::Dictionary lastCache;

  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge&, const std::string&,
      const std::string&) override {
    return std::nullopt;
  }
  void statusMessageCacheWillSerializeStatusCache(OVNYotStatusMessageCache&,
                                                  const Value::Dictionary& cache) override {
    ++serialized;
    lastCache = cache;
  }
  void sendStatusDidFail(OVNYotStatusHandler&, bool rereg) override {
    outcomes.push_back(rereg ? "fail rereg" : "fail");
  }
  void sendStatusDidComplete(OVNYotStatusHandler&) override { outcomes.push_back("complete"); }
};

class StatusHandlerTest : public platform::testing::TempRootTest {
 protected:
  // The service comes first because the handler needs its address, endpoint id and password. If
  // registration failed, ready() is false and set-up stops before the handler is built.
  void SetUp() override {
    service = std::make_unique<ServiceProcess>(tempRoot());
    ASSERT_TRUE(service->ready());
    clock = std::make_shared<FakeClock>();
    clock->wall = platform::foundation::Date::now();
    owner = std::make_shared<Owner>();
    handler = OVNYotStatusHandler::initWithDelegate(owner, service->helper, clock);
    ASSERT_TRUE(handler->setPreferredServer(service->base, service->endpointId, service->password));
  }
  // One send, run to its outcome.
  std::string send() {
    // Counted before the send because an outcome may arrive inside the call itself, as when
    // nothing is left to send; counting afterwards would then wait for one that never comes.
    const std::size_t before = owner->outcomes.size();
    handler->sendStatusesToServer();
    EXPECT_TRUE(runMainUntil([&] { return owner->outcomes.size() > before; }));
    return owner->outcomes.empty() ? "" : owner->outcomes.back();
  }
  std::size_t puts() {
    std::size_t n = 0;
    // rfind limited to position 0 is a prefix test, and its boolean result adds 1 or 0.
    for (const auto& r : service->requests()) n += r.rfind("PUT /statuses/endpoint/", 0) == 0;
    return n;
  }
  // An app id the service does not know yields an empty object and then "", so "" stands for
  // "nothing received" as well as for an empty body.
  std::string received(const std::string& app) {
    return service->getJSON("/statuses").value(app, nlohmann::json::object()).value("body", "");
  }

  // Members are destroyed in reverse order: the fixture lets go of the handler first and ends the
  // service process last.
  std::unique_ptr<ServiceProcess> service;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<OVNYotStatusHandler> handler;
};

TEST_F(StatusHandlerTest, TheLatestStatusPerAppIdIsSentOnceAndRepeatsAreSuppressed) {
  handler->enableStatusMessageCacheTrails(true);
  // Both statuses are queued before any send, so the second replaces the first under the same app
  // id and a single upload carries it.
  handler->sendStatus("<s timestamp=\"1\">first</s>", "ALC");
  handler->sendStatus("<s timestamp=\"1\">second &amp; <creationTime>a</creationTime></s>", "ALC");
  handler->sendStatus(std::nullopt, "X");
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(received("ALC"), "<s timestamp=\"1\">second &amp; <creationTime>a</creationTime></s>");
  EXPECT_EQ(puts(), 1u);
  EXPECT_TRUE(handler->sentStatusElements().empty());
  EXPECT_EQ(owner->serialized, 1) << "recorded as sent when chosen";
  ASSERT_TRUE(owner->lastCache.find("ALC"));

  // The first cache trail: ord 1, hash, app id, decision.
  const auto hash = *owner->lastCache.find("ALC")->asDictionary()->find("hash")->asString();
  const auto trail = std::filesystem::path(OVNYotStatusMessageCache::trailFolder()) /
                     ("00000001_" + hash + "_ALC_sent.xml");
  EXPECT_TRUE(std::filesystem::exists(trail)) << trail;

  // Only the timestamps changed: suppressed, and the send completes without a request.
  handler->sendStatus("<s TimeStamp='9'>second &amp; <creationTime>b</creationTime></s>", "ALC");
  {
    // The capture lives only for this send, so the message found must come from it.
    platform::log::CaptureSink capture;
    EXPECT_EQ(send(), "complete");
    EXPECT_TRUE(
        capture.contains("status cache : Not sending ALC message, sent same message already"));
  }
  EXPECT_EQ(puts(), 1u);

  // After the lifetime it goes out again; a changed body goes out at once.
  handler->setStatusMessageLifetime(60);
  handler->sendStatus("<s>third</s>", "ALC");
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(puts(), 2u);
  const auto expiration =
      owner->lastCache.find("ALC")->asDictionary()->find("expiration")->asDate();
  EXPECT_DOUBLE_EQ(expiration->timeIntervalSince1970() - clock->wall.timeIntervalSince1970(), 3600);
  handler->sendStatus("<s>third</s>", "ALC");
  // One second past the 3600, so the same body is due again. The status was queued before the
  // clock moved, which shows that expiry is judged when sending and not when queueing.
  clock->advance(3601);
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(puts(), 3u);
}

TEST_F(StatusHandlerTest, UnsuccessfulRepliesFailAndTheStatusesGoOutWithTheNextSend) {
  struct Case {
    int status;
  };
  int n = 0;
  // 202 is here because success in the 2xx range is not enough: it counts as a failure like 404
  // and 500. Each round uses a new app id, so entries cached by earlier rounds cannot suppress its
  // statuses.
  for (const Case& c : {Case{202}, Case{404}, Case{500}}) {
    SCOPED_TRACE(c.status);
    const std::string app = "APP" + std::to_string(n++);
    // Scripted for one reply only, so the second send of the round gets the service's normal
    // answer.
    service->script("/statuses/endpoint/" + service->endpointId, c.status);
    handler->sendStatus("<s>" + app + "</s>", app);
    EXPECT_EQ(send(), "fail");
    EXPECT_EQ(received(app), "");
    EXPECT_EQ(handler->sentStatusElements().count(app), 1u) << "kept for the next send";
    // A fresh status queued after the failure must travel along with the one kept back; both are
    // looked up at the service after the next send.
    handler->sendStatus("<s>other</s>", "OTHER" + app);
    EXPECT_EQ(send(), "complete");
    EXPECT_EQ(received(app), "<s>" + app + "</s>") << "resent without a second duplicate test";
    EXPECT_EQ(received("OTHER" + app), "<s>other</s>");
  }

  // A forgotten endpoint: failure asking for re-registration.
  service->post("/forget/" + service->endpointId);
  handler->sendStatus("<s>late</s>", "ALC");
  EXPECT_EQ(send(), "fail rereg");
}

TEST_F(StatusHandlerTest, NothingIsSentWithoutCredentialsOrOverPlainHttp) {
  // A second handler that reports to the same owner; the fixture's own handler sends nothing in
  // this test, so the outcomes recorded are this one's.
  auto fresh = OVNYotStatusHandler::initWithDelegate(owner, service->helper, clock);
  EXPECT_FALSE(fresh->setPreferredServer(service->base, service->endpointId, ""));
  fresh->sendStatus("<s/>", "ALC");
  fresh->sendStatusesToServer();
  EXPECT_EQ(owner->outcomes.back(), "complete") << "not registered: completes at once";
  // Completing without credentials does not use the status up: it stays pending for a later send.
  EXPECT_EQ(fresh->pendingStatusElements().size(), 1u);

  // A plain http address is accepted here and fails only at the send. That failure may come
  // through the main loop, hence the wait.
  ASSERT_TRUE(fresh->setPreferredServer("http://127.0.0.1:1", "ep", "pw"));
  const std::size_t before = owner->outcomes.size();
  fresh->sendStatusesToServer();
  EXPECT_TRUE(runMainUntil([&] { return owner->outcomes.size() > before; }));
  EXPECT_EQ(owner->outcomes.back(), "fail");
  EXPECT_EQ(puts(), 0u);
}

TEST_F(StatusHandlerTest, TheDocumentCarriesEveryStatusEscaped) {
  handler->sendStatus("a<b>&\"c\"", "ALC");
  handler->sendStatus("", "EMPTY");
  // Sending moves the statuses into the set the document is made from, so it must come first. The
  // document is then read before the main loop runs, because a completed send empties that set.
  handler->sendStatusesToServer();
  const auto document = handler->generateXmlData();
  const std::string text(document.begin(), document.end());
  EXPECT_NE(text.find("<ns:statuses schemaVersion=\"1.0\" xmlns:ns=\"" + OVNYotStatusesNamespace() +
                      "\">"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<body>a&lt;b&gt;&amp;&quot;c&quot;</body>"), std::string::npos) << text;
  // An empty string is still a status and goes out as a self-closed body element.
  EXPECT_NE(text.find("<body/>"), std::string::npos) << text;
  EXPECT_NE(text.find("<ttl>PT42541S</ttl>"), std::string::npos) << text;
  EXPECT_TRUE(runMainUntil([&] { return !owner->outcomes.empty(); }));
  EXPECT_EQ(owner->outcomes.back(), "complete");
  // The service has undone the escaping, so the original text comes back unchanged.
  EXPECT_EQ(received("ALC"), "a<b>&\"c\"");
}

TEST_F(StatusHandlerTest, ASendWhileStatusesAreOutKeepsTheNewerOneForTheNextSend) {
  // The first upload's answer waits on the main queue, which this thread has not run yet.
  handler->sendStatus("<s>first</s>", "ALC");
  handler->sendStatusesToServer();
  handler->sendStatus("<s>second</s>", "ALC");
  // The first upload is still out, so this call starts no other; the outcome it waits for is the
  // first upload's, which is why the count stays at 1. Only the next send() carries the second
  // status.
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(received("ALC"), "<s>first</s>");
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(puts(), 2u) << "the newer status was not taken for sent";
  EXPECT_EQ(received("ALC"), "<s>second</s>");
}

TEST_F(StatusHandlerTest, TheBrokerSendsOneRequestAtATime) {
  // Keeps its own list of outcomes, so the broker's results do not mix with those the handler
  // reports to owner.
  struct Broker : OVNYotStatusDelegate {
    std::vector<std::string> outcomes;
    std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
        const platform::net::URLAuthenticationChallenge&, const std::string&,
        const std::string&) override {
      return std::nullopt;
    }
    void sendStatusDidComplete(OVNYotStatusBroker&) override { outcomes.push_back("complete"); }
    void sendStatusDidFail(OVNYotStatusBroker&, bool) override { outcomes.push_back("fail"); }
  };
  auto delegate = std::make_shared<Broker>();
  auto broker = OVNYotStatusBroker::initWithDelegate(delegate, service->helper);
  handler->sendStatus("<s/>", "ALC");
  handler->sendStatusesToServer();  // a document to send
  const auto document = handler->generateXmlData();
  broker->sendStatusToServer(service->base, service->endpointId, service->password, document);
  EXPECT_TRUE(broker->isSending());
  // Ignored because a request is out: it brings neither an outcome nor an upload. The call after
  // it has no document and completes at once.
  broker->sendStatusToServer(service->base, service->endpointId, service->password, document);
  broker->sendStatusToServer(service->base, service->endpointId, service->password, std::nullopt);
  EXPECT_EQ(delegate->outcomes, (std::vector<std::string>{"complete"}))
      << "no document: completion at once, even while sending";
  // The second outcome is that of the real upload. The handler's own send is awaited as well,
  // since both uploads must be in the journal before they are counted.
  EXPECT_TRUE(runMainUntil([&] { return delegate->outcomes.size() == 2; }));
  EXPECT_TRUE(runMainUntil([&] { return !owner->outcomes.empty(); }));
  EXPECT_EQ(puts(), 2u) << "the handler's and the broker's first; the second was ignored";
  EXPECT_FALSE(broker->isSending());
}

}  // namespace
