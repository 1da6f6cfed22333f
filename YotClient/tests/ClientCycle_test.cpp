// The client facade's polling cycle against real processes: the management-service stand-in, the
// configuration daemon's stand-in and the broker daemon; the trigger's ticks stepped by hand on a
// fake clock. Also the token service as another product process sees it.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "YotClient/OVNYotClient.h"
#include "YotClient/tests/FakeClock.h"
#include "YotClient/tests/ServiceProcess.h"
#include "YotClient/tests/YotBrokeredTest.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNXPCClientConnection.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "ipc/Timing.h"
#include "ipc/testing/BrokeredTest.h"
#include "network/OVNURLSessionHandler.h"
#include "platform/log/CaptureSink.h"
#include "standins/http/TinyProxy.h"

namespace {

using Dictionary = platform::foundation::Value::Dictionary;

// The owning program: hands issued credentials straight back, as an agent does.
struct Owner : OVNYotClientDelegate {
  void registrationdidComplete(OVNYotClient& client, const std::string& endpointId,
                               const std::string& password, bool isReregistration) override {
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::string(isReregistration ? "re-registered " : "registered ") +
                      endpointId);
      this->endpointId = endpointId;
      this->password = password;
    }
    if (handBack) client.setEndpointId(endpointId, password);
  }
  void registrationdidFail(OVNYotClient&, std::uint64_t retries) override {
    record("registration failed " + std::to_string(retries));
  }
  bool yotClientDidReceivePolicy(OVNYotClient&, const std::string&, const std::string&) override {
    return true;
  }
  bool yotClientDidReceiveFlags(OVNYotClient&, const Dictionary&) override {
    record("flags");
    return true;
  }
  bool yotClientDidReceiveAction(OVNYotClient&, const std::string&, const std::string& id,
                                 const std::string&) override {
    record("action " + id);
    return true;
  }
  void setJwtTokenAvailability(bool available) override {
    record(available ? "token" : "no token");
  }
  void yotClientDidProcessCommands(
      OVNYotClient&, const std::optional<platform::foundation::Error>& error) override {
    record(error ? "commands failed" : "commands");
  }
  void record(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  bool saw(const std::string& call) {
    auto all = seen();
    return std::find(all.begin(), all.end(), call) != all.end();
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::string endpointId, password;
  std::atomic<bool> handBack{true};
};

class ClientCycleTest : public YotBrokeredTest {
 protected:
  // Brokered connections of this process and of the token peer try again after 0.2 s.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startBrokerAndSettingsDaemon());
    service = std::make_unique<ServiceProcess>(tempRoot());
    ASSERT_TRUE(service->ready());
    clock = std::make_shared<FakeClock>();
    clock->wall = platform::foundation::Date::now();
    owner = std::make_shared<Owner>();
  }
  void TearDown() override {
    client.reset();
    ipc::setTiming({});
  }

  void make(bool offerTokenService = false,
            std::shared_ptr<OVNURLBrokerConfiguration> pushConfiguration =
                OVNURLBrokerConfiguration::noProxyConfiguration()) {
    OVNURLSessionHandler::Options sessions;
    sessions.creationWait = 0;
    sessions.monitorQueue = false;
    sessions.followConfigurationDaemon = false;
    sessions.followSystemProxySettings = false;
    OVNYotClient::Options options;
    options.clock = clock;
    options.helper = service->helper;
    options.pushSessionHandler = OVNURLSessionHandler::create(sessions);
    options.pushConfiguration = std::move(pushConfiguration);
    options.registrationRetryInterval = [](std::uint64_t) { return std::chrono::milliseconds(10); };
    options.dataFeedCounter =
        DataFeedUploadCounter{[] { return std::int64_t{0}; }, [](std::int64_t) {}};
    options.offerTokenService = offerTokenService;
    client = OVNYotClient::initWithDelegate(owner, {tempRoot().path("/certificates").string()}, "",
                                            options);
  }

  static std::shared_ptr<OVNYotComputerStatus> status() {
    auto s = std::make_shared<OVNYotComputerStatus>(
        testComputerStatus("mac2", "10.0.0.3", "00:11:22:33:44:66"));
    return s;
  }

  // Registers through the facade; the owner hands the credentials back.
  void registerClient() {
    client->registerWithServer(service->base, std::string(), std::string("T1"), status());
    ASSERT_TRUE(runMainUntil([&] { return client->registered(); }));
    EXPECT_EQ(client->endpointId(), owner->endpointId);
  }

  // The journal's requests (registration left out) from `from` on, with the endpoint's id and
  // the registered app ids written as "{id}" and "{apps}".
  std::vector<std::string> requests(std::size_t from = 0) {
    auto all = service->requests();
    std::vector<std::string> out;
    const std::string id = client->endpointId().value_or("?");
    for (std::size_t i = from; i < all.size(); ++i) {
      std::string r = all[i];
      for (auto p = r.find(id); p != std::string::npos; p = r.find(id))
        r.replace(p, id.size(), "{id}");
      out.push_back(r);
    }
    return out;
  }

  // One whole cycle ends when the statuses were sent and the phase is idle again.
  bool cycleDone(std::size_t statusesBefore) {
    return runMainUntil([&] {
      auto all = service->requests();
      const auto puts = std::count_if(all.begin(), all.end(), [](const std::string& r) {
        return r.rfind("PUT /statuses/", 0) == 0;
      });
      return static_cast<std::size_t>(puts) > statusesBefore && client->phase() == 0;
    });
  }

  // Moves the fake clock on a second at a time until the trigger starts a cycle: its timer fires
  // when the trigger is due, the phase leaves idle or the stand-in hears from the client. A
  // started cycle need not show yet (a registration leaves the phase idle until its answer, which
  // may take a while on a loaded machine), and ticking on would fire again into it.
  void tickUntilCycleStarts() {
    const auto before = service->getJSON("/journal").size();
    const auto& trigger = client->trigger();
    for (int i = 0; i < 4000; ++i) {
      const auto timer = trigger->triggerTimer();
      const double firesAt = timer ? timer->fireTime() : 0;
      const bool due = trigger->nextTriggerTime() < firesAt + 1;
      clock->advance(1);
      const bool fired = timer && timer->fireTime() != firesAt;
      platform::dispatch::RunLoop::main().drainPending();
      if ((fired && due) || client->phase() != 0 || service->getJSON("/journal").size() != before)
        return;
    }
    ADD_FAILURE() << "no cycle started";
  }

  std::unique_ptr<ServiceProcess> service;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<OVNYotClient> client;
};

TEST_F(ClientCycleTest, RegisterStartAndOneCycleInOrderThenTheNextWithoutFlags) {
  make();
  ASSERT_NO_FATAL_FAILURE(registerClient());
  client->registerAppIds(std::vector<std::string>{"ALC"});
  client->setThePollingIntervals(20.0, 3600.0);
  auto put = httplib::Client(service->control)
                 .Put("/flags/" + owner->endpointId, R"({"feature": true})", "application/json");
  ASSERT_TRUE(put && put->status < 300);
  ASSERT_TRUE(client->postEvent(std::string("first event"), "ALC"));
  ASSERT_TRUE(client->postStatus(std::string("<status>ok</status>"), "ALC"));
  ASSERT_TRUE(client->startUp());
  ASSERT_TRUE(cycleDone(0));
  EXPECT_EQ(requests(),
            (std::vector<std::string>{
                "POST /authenticate/endpoint/{id}/role/endpoint/", "GET /flags/endpoint/{id}",
                "GET /commands/applications/ALC;APPSPROXY/endpoint/{id}",
                "POST /events/endpoint/{id}", "PUT /statuses/endpoint/{id}"}));
  // The event posted between registration and start arrives once.
  const auto events = service->getJSON("/events");
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0].value("body", ""), "first event");
  const auto calls = owner->seen();
  EXPECT_EQ(calls.front(), "registered " + owner->endpointId);
  EXPECT_TRUE(owner->saw("token"));
  EXPECT_TRUE(owner->saw("flags"));
  EXPECT_TRUE(client->startUp()) << "a second start changes nothing";

  // The next cycle: the token is held and the flags are fresh.
  const auto before = service->requests().size();
  client->postStatus(std::string("<status>changed</status>"), "ALC");
  tickUntilCycleStarts();
  ASSERT_TRUE(cycleDone(1));
  EXPECT_EQ(requests(before),
            (std::vector<std::string>{"GET /commands/applications/ALC;APPSPROXY/endpoint/{id}",
                                      "PUT /statuses/endpoint/{id}"}));
}

TEST_F(ClientCycleTest, StartBeforeRegistrationIsRefused) {
  make();
  platform::log::CaptureSink capture;
  EXPECT_FALSE(client->startUp());
  EXPECT_TRUE(capture.contains("registration : Registration incomplete, cannot start yet"));
  EXPECT_FALSE(client->postEvent(std::string("e"), "ALC"));
  EXPECT_FALSE(client->postEvent(std::nullopt, "ALC"));
  EXPECT_FALSE(client->trigger()->started());
}

TEST_F(ClientCycleTest, WithPushTheCycleWaitsForTheStream) {
  make();
  ASSERT_NO_FATAL_FAILURE(registerClient());
  client->registerAppIds(std::vector<std::string>{"ALC"});
  client->setThePolicyPollingInterval(20.0);
  client->setPushServer(service->base, 30.0, 90.0);
  client->postStatus(std::string("<status>ok</status>"), "ALC");
  ASSERT_TRUE(client->startUp());
  ASSERT_TRUE(cycleDone(0));
  EXPECT_TRUE(client->connectedToPushServer());
  EXPECT_EQ(client->trigger()->interval(), 90u);
  const auto order = requests();
  const auto at = [&](const std::string& prefix) {
    return std::find_if(order.begin(), order.end(),
                        [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }) -
           order.begin();
  };
  EXPECT_LT(at("POST /authenticate/"), at("GET /push/endpoint/"));
  EXPECT_LT(at("GET /push/endpoint/"), at("GET /flags/"));
  EXPECT_LT(at("GET /flags/"), at("GET /commands/"));
  EXPECT_EQ(service->getText("/push-streams"), "1");
}

// The push stream ends on its first route (a real tinyproxy) and goes on over the next (the
// system settings' route, direct here): the channel stays up, each pushed action reaches the
// owner once, and the cycle keeps polling after the change: commands, events and statuses. With
// and without keep-alives.
TEST_F(ClientCycleTest, WithPushTheCycleKeepsPollingAfterTheStreamChangesRoute) {
  if (!standins::http::TinyProxy::programPath()) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
  }
  for (const bool keepAlives : {false, true}) {
    SCOPED_TRACE(keepAlives ? "with keep-alives" : "without keep-alives");
    if (keepAlives) {
      client.reset();
      service = std::make_unique<ServiceProcess>(
          tempRoot(), std::vector<std::string>{"--push-keep-alive-ms", "30"});
      ASSERT_TRUE(service->ready());
      owner = std::make_shared<Owner>();
    }
    standins::http::TinyProxy proxy(
        {tempRoot().path(keepAlives ? "/proxy-keep-alive" : "/proxy").string(), {}});
    make(false, OVNURLBrokerConfiguration::customConfigurationWithProxy(
                    "127.0.0.1", proxy.port(), std::nullopt, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(registerClient());
    client->registerAppIds(std::vector<std::string>{"ALC"});
    client->setThePolicyPollingInterval(20.0);
    // The stream's idle time-out longer than the test: without keep-alives the stream is quiet
    // between pushes, and the channel is to be opened again only for the route's change.
    client->setPushServer(service->base, 300.0, 90.0);
    client->postStatus(std::string("<status>0</status>"), "ALC");
    ASSERT_TRUE(client->startUp());
    ASSERT_TRUE(cycleDone(0));
    ASSERT_TRUE(client->connectedToPushServer());
    auto pushes = [&] {
      const auto all = requests();
      return std::count_if(all.begin(), all.end(), [](const std::string& r) {
        return r.rfind("GET /push/endpoint/", 0) == 0;
      });
    };
    auto actions = [&] {
      std::vector<std::string> out;
      for (const auto& call : owner->seen()) {
        if (call.rfind("action ", 0) == 0) out.push_back(call);
      }
      return out;
    };
    const std::string commands =
        "<commands><command><id>%</id><seq>1</seq><appId>ALC</appId><body>b</body></command>"
        "</commands>";
    auto push = [&](const std::string& id) {
      std::string document = commands;
      document.replace(document.find('%'), 1, id);
      service->post("/push/" + owner->endpointId, document);
    };
    push("c1");
    ASSERT_TRUE(runMainUntil([&] { return actions().size() == 1; }));

    // The first route's stream ends; the second route takes it over, unnoticed by the cycle.
    service->post("/push-close");
    ASSERT_TRUE(
        runMainUntil([&] { return pushes() == 2 && service->getText("/push-streams") == "1"; }));
    push("c2");
    ASSERT_TRUE(runMainUntil([&] { return actions().size() >= 2; }));

    // Three more cycles, each with its commands, an event and a status.
    const auto before = requests().size();
    for (int cycle = 1; cycle <= 3; ++cycle) {
      ASSERT_TRUE(client->postEvent(std::string("event ") + std::to_string(cycle), "ALC"));
      client->postStatus("<status>" + std::to_string(cycle) + "</status>", "ALC");
      tickUntilCycleStarts();
      ASSERT_TRUE(cycleDone(static_cast<std::size_t>(cycle))) << "cycle " << cycle;
    }
    const auto later = requests(before);
    for (const char* kind : {"GET /commands/", "POST /events/", "PUT /statuses/"}) {
      EXPECT_EQ(std::count_if(later.begin(), later.end(),
                              [&](const std::string& r) { return r.rfind(kind, 0) == 0; }),
                3)
          << kind;
    }
    EXPECT_TRUE(client->connectedToPushServer());
    EXPECT_EQ(pushes(), 2) << "the channel was never opened again";
    EXPECT_EQ(service->getText("/push-streams"), "1");
    EXPECT_EQ(actions(), (std::vector<std::string>{"action c1", "action c2"}))
        << "each pushed action once";
    client.reset();
  }
}

TEST_F(ClientCycleTest, AForgottenEndpointReregistersWithItsStoredIdAndPassword) {
  make();
  ASSERT_NO_FATAL_FAILURE(registerClient());
  client->registerAppIds(std::vector<std::string>{"ALC"});
  client->setThePollingIntervals(20.0, 3600.0);
  client->postStatus(std::string("<status>ok</status>"), "ALC");
  ASSERT_TRUE(client->startUp());
  ASSERT_TRUE(cycleDone(0));
  const std::string id = owner->endpointId, password = owner->password;

  ASSERT_NE(service->post("/forget/" + id), 0);
  tickUntilCycleStarts();
  ASSERT_TRUE(runMainUntil([&] { return client->needsReregistering() && client->phase() == 0; }));
  client->postStatus(std::string("<status>again</status>"), "ALC");
  tickUntilCycleStarts();
  ASSERT_TRUE(runMainUntil([&] { return owner->saw("re-registered " + id); }));
  ASSERT_TRUE(cycleDone(1));
  EXPECT_FALSE(client->needsReregistering());
  EXPECT_NE(client->password(), password) << "the owner handed the new password back";

  // The second registration carried the stored id and password.
  std::vector<std::string> registrations;
  for (const auto& e : service->getJSON("/journal")) {
    if (e.value("path", "") == "/register") {
      registrations.push_back(e["headers"].value("Authorization", ""));
    }
  }
  ASSERT_GE(registrations.size(), 3u);  // the stand-in's own, the facade's first, the second
  EXPECT_EQ(registrations[1], OVNYotAuthentication::authStringForId("", "", "T1"))
      << "a first registration: the registration endpoint id and an empty password";
  // Among the later ones: a tick that meets the pending re-registration on a loaded machine sends
  // it again, and that one too is a re-registration, never a first registration's empty form.
  EXPECT_NE(std::find(registrations.begin() + 2, registrations.end(),
                      OVNYotAuthentication::authStringForId(id, password, "T1")),
            registrations.end());
  for (std::size_t i = 2; i < registrations.size(); ++i)
    EXPECT_NE(registrations[i], OVNYotAuthentication::authStringForId("", "", "T1")) << i;
}

TEST_F(ClientCycleTest, ATrustFailureRollsOverToTheRegionsSupplementalUrl) {
  // A second stand-in whose certificate names another host: TLS fails before the path is read.
  const std::string tls = tempRoot().path("/tls").string();
  ServiceProcess failing(tempRoot(),
                         {"--cert", tls + "/other-host.pem", "--key", tls + "/other-host-key.pem"});
  ASSERT_FALSE(failing.base.empty());
  make();
  const std::string failingUrl = failing.base + "/yot-mgmt-api-eu-west-1";
  client->setTheServerUrl(failingUrl);
  client->setEndpointId(service->endpointId, service->password);
  client->setTheSupplementUrls(
      std::map<std::string, std::string>{{"eu-west-1", service->base}, {"us-east-2", "https://x"}});
  client->registerAppIds(std::vector<std::string>{"ALC"});
  client->setThePolicyPollingInterval(20.0);
  client->postStatus(std::string("<status>ok</status>"), "ALC");
  platform::log::CaptureSink capture;
  ASSERT_TRUE(client->startUp());
  ASSERT_TRUE(runMainUntil([&] { return owner->saw("no token"); }));
  EXPECT_TRUE(client->serverAuthenticator()->serverAuthFailed());
  EXPECT_EQ(client->serverUrl(), failingUrl);
  tickUntilCycleStarts();
  ASSERT_TRUE(cycleDone(0));
  EXPECT_EQ(client->serverUrl(), service->base);
  EXPECT_FALSE(client->serverAuthenticator()->serverAuthFailed());
  EXPECT_TRUE(capture.contains("yot : Region detected as:eu-west-1"));
  EXPECT_TRUE(capture.contains("yot : YOT client set to use supplemental Url"));
  EXPECT_EQ(requests().front(), "POST /authenticate/endpoint/{id}/role/endpoint/");
}

TEST_F(ClientCycleTest, TokenServiceServesSignedPeersOnly) {
  make(true);
  auto peer = startPeer({}, quickRetries(), YOT_TOKEN_PEER);
  ASSERT_EQ(peer->readLine(), "connected");
  peer->writeLine("get");
  EXPECT_EQ(peer->readLine(), "token (nil)");

  platform::log::CaptureSink capture;
  client->tokenHandlerDidCompleteTokenRequest(*client->tokenHandler(), "jwt-1", "device-1",
                                              "tenant-1", clock->now() + 3600);
  peer->writeLine("get");
  EXPECT_EQ(peer->readLine(), "token jwt-1 device-1 tenant-1");
  peer->writeLine("refresh");
  EXPECT_EQ(peer->readLine(), "refreshed");
  EXPECT_FALSE(client->jwtToken());
  peer->writeLine("get");
  EXPECT_EQ(peer->readLine(), "token (nil)");
  for (const auto& m : capture.messages()) {
    EXPECT_EQ(m.find("jwt-1"), std::string::npos) << "the token is never logged: " << m;
  }

  // The same program without the maker's signature reaches nothing: the broker daemon refuses
  // it before the service helper's own check of the peer.
  client->tokenHandlerDidCompleteTokenRequest(*client->tokenHandler(), "jwt-2", "device-1",
                                              "tenant-1", clock->now() + 3600);
  auto stranger = startPeer({}, quickRetries(), copyOf(YOT_TOKEN_PEER, Signature::Unsigned));
  stranger->writeLine("get");
  const auto line = stranger->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("error", 0), 0u) << *line;
}

}  // namespace
