// The push command channel: the stream parse fed piece by piece, and the whole channel against
// the management-service stand-in as a process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "YotClient/OVNYotMessageTrails.h"
#include "YotClient/OVNYotNamespaces.h"
#include "YotClient/OVNYotPushCommandHandler.h"
#include "YotClient/tests/ServiceProcess.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "standins/http/TinyProxy.h"

namespace {

using platform::foundation::Data;

struct Owner : OVNYotPushCommandDelegate {
  std::vector<std::string> calls;
  std::vector<std::uint64_t> statesAtActions;  // the handler's state as each action arrives
  std::shared_ptr<OVNYotServerAuthenticator> authenticator;
  std::function<void(OVNYotPushCommandHandler&)> onAction;  // run as an action is taken

  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
      const std::string& password) override {
    return authenticator ? authenticator->verifyServerAuthForChallenge(challenge, user, password)
                         : std::nullopt;
  }
  bool pushCommandHandlerDidReceiveAction(OVNYotPushCommandHandler& handler,
                                          const std::string& body, const std::string& id,
                                          const std::string& app) override {
    calls.push_back("action " + body + " " + id + " " + app);
    statesAtActions.push_back(handler.pushState());
    if (onAction) onAction(handler);
    return true;
  }
  void pushCommandHandlerEstablishedConnection(OVNYotPushCommandHandler&) override {
    calls.push_back("established");
  }
  void pushCommandHandlerDidFail(OVNYotPushCommandHandler&,
                                 const std::optional<platform::foundation::Error>&,
                                 bool rereg) override {
    calls.push_back(rereg ? "fail rereg" : "fail");
  }
  void sendCommandResponseDidFail(OVNYotPushCommandHandler&, bool rereg) override {
    calls.push_back(rereg ? "response-fail rereg" : "response-fail");
  }
};

std::string commands(const std::string& id, const std::string& app, const std::string& body) {
  return "<commands><command><id>" + id + "</id><seq>1</seq><appId>" + app + "</appId><body>" +
         body + "</body></command></commands>";
}

// A record of one successful answer, as the broker hands each piece over.
std::shared_ptr<OVNURLResponse> okRecord() {
  auto record = std::make_shared<OVNURLResponse>();
  platform::net::HTTPURLResponse response;
  response.url = "https://127.0.0.1/push/endpoint/ep";
  response.statusCode = 200;
  record->addResultWithProxy({}, response, std::nullopt, std::nullopt);
  return record;
}

class PushParseTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    OVNURLSessionHandler::Options options;
    options.creationWait = 0;
    options.monitorQueue = false;
    options.followConfigurationDaemon = false;
    options.followSystemProxySettings = false;
    auto sessions = OVNURLSessionHandler::create(options);
    helper = OVNYotHttpHelper::create(sessions, OVNURLBrokerConfiguration::noProxyConfiguration());
    owner = std::make_shared<Owner>();
    handler = OVNYotPushCommandHandler::initWithDelegate(
        owner, helper, sessions, OVNURLBrokerConfiguration::noProxyConfiguration());
  }
  void feed(const std::string& piece) {
    handler->handleChannelEvent(OVNURLBrokerPushEvent::Data, okRecord(),
                                Data(piece.begin(), piece.end()), std::nullopt);
  }
  std::shared_ptr<OVNYotHttpHelper> helper;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<OVNYotPushCommandHandler> handler;
};

TEST_F(PushParseTest, PiecesAssembleIntoEventsWhateverTheSplit) {
  const std::string doc = commands("c1", "ALC", "run it");
  const std::string event = "id: 7\ndata: " + doc + "\n\n";
  struct Case {
    std::vector<std::size_t> cuts;  // positions at which the event is split
  };
  for (const Case& c : {Case{{}}, Case{{3}}, Case{{10, 20}}, Case{{event.size() - 1}},
                        Case{{event.size() - 2, event.size() - 1}}}) {
    owner->calls.clear();
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      feed(event.substr(from, cut - from));
      from = cut;
      EXPECT_TRUE(owner->calls.empty()) << "nothing before the empty line";
    }
    feed(event.substr(from));
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"action run it c1 ALC"}));
    EXPECT_EQ(handler->pushState(), OVNYotPushCommandHandler::Idle);
    EXPECT_FALSE(handler->sseData());
  }

  // Two events in one piece: both handed over, in order; a keep-alive changes nothing.
  owner->calls.clear();
  feed(":\n\n");
  feed("id: 8\ndata: " + commands("c2", "A", "x") + "\n\nid: 9\ndata: " + commands("c3", "B", "y") +
       "\n\n");
  feed(": keep-alive\n\n");
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"action x c2 A", "action y c3 B"}));

  // Only the last command of an event is dispatched.
  owner->calls.clear();
  feed(
      "data: <commands><command><id>c4</id><seq>2</seq><appId>A</appId><body>first</body>"
      "</command><command><id>c5</id><seq>1</seq><appId>A</appId><body>second</body>"
      "</command></commands>\n\n");
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"action second c5 A"}));
}

TEST_F(PushParseTest, CommandTrailsLeaveOutTheRemoteSessionApplication) {
  handler->enableMessageTrails(true);
  feed("id: 1\ndata: " + commands("c1", "VudaVudevero", "secret") + "\n\n");
  feed("id: 2\ndata: " + commands("c2", "ALC", "run") + "\n\n");
  EXPECT_EQ(owner->calls.size(), 2u);
  std::size_t trails = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OVNYotMessageTrails::trailsFolder() +
                                                               "commandMessages")) {
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("secret"), std::string::npos);
    ++trails;
  }
  EXPECT_EQ(trails, 1u);
}

TEST_F(PushParseTest, OtherFieldsAreErrorsAndTheHandlerGoesIdle) {
  for (const char* piece : {"event: x\n\n", "retry: 10\n\n", "garbage"}) {
    owner->calls.clear();
    feed(piece);
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"fail"})) << piece;
    EXPECT_EQ(handler->pushState(), OVNYotPushCommandHandler::Idle);
  }
  // The broker's notice of a rebuilt chain: a failure without re-registration.
  owner->calls.clear();
  handler->handleChannelEvent(OVNURLBrokerPushEvent::ConfigurationChanged, nullptr, std::nullopt,
                              platform::foundation::Error("com.orvane.ovnurlsession.handler", 1));
  handler->handleChannelEvent(OVNURLBrokerPushEvent::ConfigurationChanged, nullptr, std::nullopt,
                              std::nullopt);
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"fail"}));
}

// The owner drops the channel as it takes an action: what followed the event in the same piece
// belongs to a broker that is gone, and the handler stays idle, so the next connection is made.
TEST_F(PushParseTest, AnOwnerThatDisconnectsInTheActionLeavesTheHandlerIdle) {
  const std::string first = "id: 1\ndata: " + commands("c1", "A", "x") + "\n\n";
  for (const std::string& after : {std::string(":\n\n"), std::string("id: 2\n"),
                                   "id: 2\ndata: " + commands("c2", "A", "y") + "\n\n"}) {
    SCOPED_TRACE(after);
    owner->calls.clear();
    owner->onAction = [](OVNYotPushCommandHandler& h) { h.disconnectFromPushServer(); };
    feed(first + after);
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"action x c1 A"}));
    EXPECT_EQ(handler->pushState(), OVNYotPushCommandHandler::Idle);
    EXPECT_FALSE(handler->sseData());
  }
}

class PushChannelTest : public platform::testing::TempRootTest {
 protected:
  void start(std::vector<std::string> extra = {},
             std::shared_ptr<OVNURLBrokerConfiguration> configuration =
                 OVNURLBrokerConfiguration::noProxyConfiguration()) {
    service = std::make_unique<ServiceProcess>(tempRoot(), extra);
    ASSERT_TRUE(service->ready());
    OVNURLSessionHandler::Options options;
    options.creationWait = 0;
    options.monitorQueue = false;
    options.followConfigurationDaemon = false;
    options.followSystemProxySettings = false;
    owner = std::make_shared<Owner>();
    owner->authenticator = service->authenticator;
    handler = OVNYotPushCommandHandler::initWithDelegate(
        owner, service->helper, OVNURLSessionHandler::create(options), configuration);
    ASSERT_TRUE(handler->setYotServer(service->base, service->endpointId, service->password));
  }
  bool waitForCalls(std::size_t n) {
    return runMainUntil([&] { return owner->calls.size() >= n; });
  }
  std::size_t pushRequests() {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.rfind("GET /push/endpoint/", 0) == 0;
    return n;
  }
  void TearDown() override {
    if (handler) handler->disconnectFromPushServer();
  }

  std::unique_ptr<ServiceProcess> service;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<OVNYotPushCommandHandler> handler;
};

TEST_F(PushChannelTest, EstablishedCommandsDispatchedAndClosedStreamsFailOnce) {
  start({"--push-keep-alive-ms", "30"});
  handler->connectToPushServer(service->base, 60);
  handler->connectToPushServer(service->base, 60);  // while connecting: refused, nothing sent
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(owner->calls.at(0), "established") << "a 200 without data";
  EXPECT_EQ(handler->pushState(), OVNYotPushCommandHandler::Receiving);
  handler->connectToPushServer(service->base, 60);  // while receiving: refused too
  EXPECT_EQ(pushRequests(), 1u);

  {
    // Keep-alive comments arrive and change nothing.
    platform::log::CaptureSink capture;
    ASSERT_TRUE(runMainUntil(
        [&] {
          std::size_t n = 0;
          for (const auto& m : capture.messages()) n += m == "push : Push handler receiving data";
          return n >= 3;
        },
        std::chrono::seconds(5)))
        << [&] {
             std::string all;
             for (const auto& m : capture.messages()) all += m + "\n";
             return all;
           }();
  }
  EXPECT_EQ(owner->calls.size(), 1u);

  // A queued command: dispatched with body, id and app id; the state back to idle.
  service->post("/push/" + service->endpointId, commands("c1", "ALC", "do &amp; report"));
  ASSERT_TRUE(waitForCalls(2));
  EXPECT_EQ(owner->calls.at(1), "action do & report c1 ALC");
  // Idle as the action is handed over; the next keep-alive comment (every 30 ms) may already
  // have turned it to receiving again when the test looks.
  EXPECT_EQ(owner->statesAtActions.back(), OVNYotPushCommandHandler::Idle);

  // The server ends the stream on its only route: one failure.
  service->post("/push-close");
  ASSERT_TRUE(waitForCalls(3));
  EXPECT_EQ(owner->calls.at(2), "fail");
  runMainUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(owner->calls.size(), 3u) << "exactly one failure";
  EXPECT_EQ(handler->pushState(), OVNYotPushCommandHandler::Idle);

  // Reconnects after the failure; an unknown field on the stream is an error.
  handler->connectToPushServer(service->base, 60);
  ASSERT_TRUE(waitForCalls(4));
  EXPECT_EQ(owner->calls.at(3), "established");
  service->post("/push-raw/" + service->endpointId, "event: x\n\n");
  ASSERT_TRUE(waitForCalls(5));
  EXPECT_EQ(owner->calls.at(4), "fail");
}

// Three routes: a real tinyproxy, the system settings' route (direct here) and direct. The stream
// ends on a route and goes on over the next: the owner hears nothing of the change, every pushed
// command arrives once, and only the end of the last route's stream is a failure, after which the
// channel connects again. With and without keep-alives.
TEST_F(PushChannelTest, AStreamThatChangesRouteStaysUpUntilTheChainIsExhausted) {
  if (!standins::http::TinyProxy::programPath()) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
  }
  for (const bool keepAlives : {false, true}) {
    SCOPED_TRACE(keepAlives ? "with keep-alives" : "without keep-alives");
    standins::http::TinyProxy proxy(
        {tempRoot().path(keepAlives ? "/proxy-keep-alive" : "/proxy").string(), {}});
    ASSERT_NO_FATAL_FAILURE(start(keepAlives
                                      ? std::vector<std::string>{"--push-keep-alive-ms", "30"}
                                      : std::vector<std::string>{},
                                  OVNURLBrokerConfiguration::customConfigurationWithProxy(
                                      "127.0.0.1", proxy.port(), std::nullopt, std::nullopt)));
    handler->connectToPushServer(service->base, 60);
    ASSERT_TRUE(waitForCalls(1));
    std::vector<std::string> expected{"established"};
    for (const char* id : {"c1", "c2", "c3"}) {
      const std::size_t route = expected.size();  // the route the stream runs on, from 1
      service->post("/push/" + service->endpointId, commands(id, "ALC", "run"));
      expected.push_back(std::string("action run ") + id + " ALC");
      ASSERT_TRUE(waitForCalls(expected.size()));
      EXPECT_EQ(owner->calls, expected) << "route " << route;
      // The stream ends on this route; on the last one that is the failure.
      service->post("/push-close");
      if (route < 3) {
        ASSERT_TRUE(runMainUntil([&] {
          return pushRequests() == route + 1 && service->getText("/push-streams") == "1";
        })) << "route "
            << route + 1 << " takes the stream over";
      }
    }
    expected.push_back("fail");
    ASSERT_TRUE(waitForCalls(expected.size()));
    EXPECT_EQ(owner->calls, expected);
    EXPECT_EQ(handler->pushState(), OVNYotPushCommandHandler::Idle);

    handler->connectToPushServer(service->base, 60);
    expected.push_back("established");
    ASSERT_TRUE(waitForCalls(expected.size()));
    EXPECT_EQ(owner->calls, expected);
    EXPECT_EQ(pushRequests(), 4u);
    handler->disconnectFromPushServer();
  }
}

TEST_F(PushChannelTest, AForgottenEndpointFailsWithoutReregistration) {
  start();
  service->post("/forget/" + service->endpointId);
  handler->connectToPushServer(service->base, 60);
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"fail"}))
      << "the push broker's challenges do not pass the helper";
  EXPECT_EQ(handler->pushState(), OVNYotPushCommandHandler::Idle);
}

TEST_F(PushChannelTest, CommandResponseUploadReportsOnlyFailures) {
  start();
  auto request =
      service->helper->makeRequest(service->base, "/statuses/endpoint/" + service->endpointId,
                                   "PUT", service->endpointId, service->password);
  ASSERT_TRUE(request);
  const std::string document = "<?xml version=\"1.0\"?><ns:statuses xmlns:ns=\"" +
                               OVNYotStatusesNamespace() +
                               "\"><status><appId>A</appId><body>b</body></status></ns:statuses>";
  {
    platform::log::CaptureSink capture;
    handler->uploadWithRequest(*request, Data(document.begin(), document.end()));
    ASSERT_TRUE(runMainUntil(
        [&] { return capture.contains("commandReponse : Command response finished."); }));
    EXPECT_FALSE(service->getJSON("/statuses").empty());
    EXPECT_TRUE(owner->calls.empty()) << "a success is not reported";
  }

  service->script("/statuses/endpoint/" + service->endpointId, 500);
  handler->uploadWithRequest(*request, Data(document.begin(), document.end()));
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"response-fail"}));
}

}  // namespace
