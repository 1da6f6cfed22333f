// The client facade on its own: setters, regions, registration state, token margin, push
// intervals and the trail purge, on a fake clock, with no service and no daemon.

#include "YotClient/OVNYotClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "YotClient/OVNYotMessageTrails.h"
#include "YotClient/tests/FakeClock.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "network/OVNURLSessionHandler.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileDates.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::Date;

// The owner: records what it hears.
struct Owner : OVNYotClientDelegate {
  using Dictionary = platform::foundation::Value::Dictionary;
  void registrationdidComplete(OVNYotClient&, const std::string&, const std::string&,
                               bool) override {}
  void registrationdidFail(OVNYotClient&, std::uint64_t) override {}
  bool yotClientDidReceivePolicy(OVNYotClient&, const std::string&, const std::string&) override {
    return true;
  }
  bool yotClientDidReceiveFlags(OVNYotClient&, const Dictionary&) override { return true; }
  bool yotClientDidReceiveAction(OVNYotClient&, const std::string&, const std::string&,
                                 const std::string&) override {
    return true;
  }
  // The lock pairs with the one in seen(), so a call arriving on another thread cannot disturb the
  // vector while a test reads it. Calls are kept in order and repeats are kept too, which lets a
  // test compare the whole sequence, such as true then false.
  void setJwtTokenAvailability(bool available) override {
    std::lock_guard lock(mutex);
    availability.push_back(available);
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<bool> seen() {
    std::lock_guard lock(mutex);
    return availability;
  }
  std::mutex mutex;
  std::vector<bool> availability;
};

// Runs work queued on the main run loop, so that a test can then read state the client changes
// there. The ten-second limit is real time from the system clock; the fake clock has no part in
// it.
void drainMain() {
  platform::dispatch::RunLoop::main().runUntil(
      std::chrono::system_clock::now() + std::chrono::seconds(10), false);
}

class ClientTest : public platform::testing::TempRootTest {
 protected:
  // The clock and the owner must exist before make() runs, because make() hands both of them to
  // the client.
  void SetUp() override {
    clock = std::make_shared<FakeClock>();
    owner = std::make_shared<Owner>();
    client = make();
  }
  // Can be called again inside a test for a client with no earlier settings. Every client built
  // here shares the fixture's clock and owner, so token availability from any of them lands in the
  // same record.
  std::shared_ptr<OVNYotClient> make() {
    OVNURLSessionHandler::Options sessions;
    // These four settings keep the session handler from waiting at creation, watching its queue or
    // following the machine's own configuration and proxies, so results do not depend on the host.
    sessions.creationWait = 0;
    sessions.monitorQueue = false;
    sessions.followConfigurationDaemon = false;
    sessions.followSystemProxySettings = false;
    auto handler = OVNURLSessionHandler::create(sessions);
    OVNYotClient::Options options;
    options.clock = clock;
    options.helper =
        OVNYotHttpHelper::create(handler, OVNURLBrokerConfiguration::noProxyConfiguration());
    // The push side gets the same session handler as the HTTP helper above, and likewise a
    // configuration without a proxy.
    options.pushSessionHandler = handler;
    options.pushConfiguration = OVNURLBrokerConfiguration::noProxyConfiguration();
    options.serviceHelper = OVNXPCServiceHelper::create();
    options.offerTokenService = false;
    // Both settings sources answer null, so no stored settings feed into the values the tests
    // expect.
    options.updateSettings = [] { return nullptr; };
    options.thrumlineSettings = [] { return nullptr; };
    // The counter reads as zero and throws away what is written, so nothing carries over from one
    // test to the next.
    options.dataFeedCounter =
        DataFeedUploadCounter{[] { return std::int64_t{0}; }, [](std::int64_t) {}};
    return OVNYotClient::initWithDelegate(owner, {}, "", options);
  }

  // Members are destroyed in reverse order: the fixture lets go of the client first, then of the
  // owner and the clock it was built with.
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<OVNYotClient> client;
};

TEST_F(ClientTest, SettersTakeTheBoundAndIgnoreTheValueBelowIt) {
  struct Case {
    const char* name;
    std::function<void(OVNYotClient&, double)> set;
    std::function<double(OVNYotClient&)> read;  // after the main queue ran
    double below, bound;
    std::string ignored, taken;  // log lines ("" for none)
  };
  const std::vector<Case> cases = {
      {"policy polling", [](OVNYotClient& c, double v) { c.setThePolicyPollingInterval(v); },
       [](OVNYotClient& c) { return static_cast<double>(c.trigger()->interval()); }, 4, 5,
       "yot : Ignoring invalid interval value: 4.", "yot : Setting the polling interval: 5s"},
      {"maximum backoff", [](OVNYotClient& c, double v) { c.setMaxBackoffTime(v); },
       [](OVNYotClient& c) { return static_cast<double>(c.trigger()->maxBackoffTime()); }, 119, 120,
       "yot : Ignoring invalid maximum backoff value: 119.",
       "yot : Setting the maximum backoff: 120s"},
      {"cooldown", [](OVNYotClient& c, double v) { c.setCooldownTime(v); },
       [](OVNYotClient& c) { return static_cast<double>(c.trigger()->cooldownTime()); }, 59, 60,
       "yot : Ignoring invalid cooldown value: 59.", "yot : Setting the cooldown time: 60s"},
      {"flag polling", [](OVNYotClient& c, double v) { c.setTheFlagPollingInterval(v); },
       [](OVNYotClient& c) { return c.flagPollingInterval().value_or(-1); }, 4, 5,
       "yot : Ignoring invalid flag polling interval value: 4.", ""},
      {"status lifetime", [](OVNYotClient& c, double v) { c.setStatusMessageLifetime(v); },
       [](OVNYotClient& c) { return static_cast<double>(c.statusHandler()->cache()->lifetime()); },
       4, 5, "yot : Ignoring invalid lifetime value: 4.", "yot : Set status message lifetime to 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case means a value taken in one case cannot hide a failure in the
    // next. Draining first lets work queued during construction finish before the starting value
    // is read.
    auto fresh = make();
    drainMain();
    // For flag polling the reader gives -1 while nothing is set, so an ignored 4 must leave -1
    // behind, which could not be confused with a stored number.
    const double before = c.read(*fresh);
    platform::log::CaptureSink capture;
    c.set(*fresh, c.below);
    drainMain();
    EXPECT_EQ(c.read(*fresh), before) << "the value below the bound is ignored";
    EXPECT_TRUE(capture.contains(c.ignored));
    // The bound itself is valid: for policy polling 4 leaves the old interval in place, while 5 is
    // stored and read back as 5.
    c.set(*fresh, c.bound);
    drainMain();
    EXPECT_EQ(c.read(*fresh), c.bound);
    if (!c.taken.empty()) {
      EXPECT_TRUE(capture.contains(c.taken)) << c.taken;
    }
  }
  // A missing number counts as 0, and one that is not finite is no number: both ignored.
  for (const auto value :
       {std::optional<double>(), std::optional<double>(NAN), std::optional<double>(INFINITY)}) {
    // These calls go to the fixture's own client, which the table above never touched, so the
    // checks after the loop see its starting values.
    client->setThePolicyPollingInterval(value);
    client->setMaxBackoffTime(value);
    client->setCooldownTime(value);
    client->setTheFlagPollingInterval(value);
    client->setStatusMessageLifetime(value);
  }
  drainMain();
  EXPECT_FALSE(client->pollInterval());
  EXPECT_FALSE(client->flagPollingInterval());
  // Nothing valid was set, so 7200 and 300 are the values the trigger starts with.
  EXPECT_EQ(client->trigger()->maxBackoffTime(), 7200u);
  EXPECT_EQ(client->trigger()->cooldownTime(), 300u);
}

TEST_F(ClientTest, DetectRegion) {
  const struct {
    std::optional<std::string> url;
    std::optional<std::string> region;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"https://yot-mgmt-api-eu-west-1.example.com/yot", "eu-west-1.example.com/yot"},
      {"https://a-b-c-d-e-f-g", "d-e-f"},
      {"https://trelm-api-us-east-2.example.com", "us-east-2"},
      {"https://trelm-api-us-east-2", "us-east-2"},
      {"https://yot-api-eu-west.example.com", std::nullopt},  // five parts without "trelm"
      {"https://trelm-api-us-east", std::nullopt},            // four parts with it
      {"no dashes at all", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OVNYotClient::detectRegion(c.url), c.region) << c.url.value_or("(nil)");
  }
}

TEST_F(ClientTest, RegisteredWantsAnHttpUrlWithAHostAndBothCredentials) {
  const struct {
    const char* url;
    const char* id;
    const char* password;
    bool registered;
  } cases[] = {
      {"https://yot.example.com/api", "e1", "p1", true},
      {"http://127.0.0.1:8080", "e1", "p1", true},
      {"ftp://yot.example.com", "e1", "p1", false},
      {"https:///path-only", "e1", "p1", false},
      {"yot.example.com", "e1", "p1", false},
      {"  ", "e1", "p1", false},
      {"https://yot.example.com", " ", "p1", false},
      {"https://yot.example.com", "e1", "", false},
  };
  for (const auto& c : cases) {
    // Starting from a new client keeps the credentials of one row from making the next row look
    // registered.
    auto fresh = make();
    fresh->setTheServerUrl(std::string(c.url));
    fresh->setEndpointId(std::string(c.id), std::string(c.password));
    EXPECT_EQ(fresh->registered(), c.registered) << c.url << " " << c.id << " " << c.password;
    EXPECT_EQ(fresh->isRegistered(), c.registered);
  }
}

TEST_F(ClientTest, SettingTheSameCredentialsAgainTouchesNothing) {
  client->setTheServerUrl(std::string("https://yot.example.com"));
  client->setEndpointId(std::string("e1"), std::string("p1"));
  EXPECT_EQ(client->httpHelper()->endpointId(), "e1");
  // Changes the helper behind the client's back. If the client passed equal credentials on again,
  // this marker would be overwritten with "e1"; its survival shows that the client compares with
  // what it already holds.
  client->httpHelper()->setEndpointId(std::string("changed elsewhere"));
  client->setEndpointId(std::string("e1"), std::string("p1"));
  EXPECT_EQ(client->httpHelper()->endpointId(), "changed elsewhere");
  // One differing value is enough: the password is unchanged, yet the new id reaches both the HTTP
  // helper and the command handler.
  client->setEndpointId(std::string("e2"), std::string("p1"));
  EXPECT_EQ(client->httpHelper()->endpointId(), "e2");
  EXPECT_EQ(client->commandHandler()->endpointId(), "e2");
}

TEST_F(ClientTest, PostingWantsRegistrationAndAnEventAndMigrationIgnoresEventResults) {
  // Nothing is set yet, so the post is refused for lack of registration; the same call succeeds
  // below once address and credentials are in place.
  EXPECT_FALSE(client->postStatus(std::string("<s/>"), "ALC"));
  client->setTheServerUrl(std::string("https://yot.example.com"));
  client->setEndpointId(std::string("e1"), std::string("p1"));
  EXPECT_FALSE(client->postEvent(std::nullopt, "ALC")) << "no event, even when registered";
  EXPECT_TRUE(client->postStatus(std::string("<s/>"), "ALC"));
  EXPECT_FALSE(client->requestCommandsFromAppId(std::string("ALC"))) << "not a registered app";
  EXPECT_FALSE(client->requestCommandsFromAppId(std::nullopt));

  // During migration neither a failed nor a completed event may move the phase, and the failure
  // must not ask for a new registration either.
  client->setPhase(OVNYotPhaseMigrating);
  client->sendEventDidFail(*client->eventHandler(), true);
  client->sendEventDidComplete(*client->eventHandler());
  EXPECT_EQ(client->phase(), OVNYotPhaseMigrating);
  EXPECT_FALSE(client->needsReregistering());
  // Phases the worker does not expect go back to idle.
  for (const std::int64_t unexpected : {6, 7, 9, 11, 14}) {
    // The phase is read straight after triggerWorker() with no drain, so the return to idle has to
    // happen within the call.
    client->setPhase(unexpected);
    client->triggerWorker();
    EXPECT_EQ(client->phase(), OVNYotPhaseIdle) << unexpected;
  }
}

TEST_F(ClientTest, TokenWithinTheMarginIsDroppedOutsideItStays) {
  // The two values lie two seconds apart to straddle the margin: a token with less time left than
  // the margin is dropped by the check, and one with more is kept.
  for (const double ahead : {239.0, 241.0}) {
    SCOPED_TRACE(ahead);
    // The first pass leaves true and false in the shared record, which would spoil the exact
    // comparison in the second.
    owner->availability.clear();
    client->tokenHandlerDidCompleteTokenRequest(*client->tokenHandler(), "jwt", "device-1",
                                                "tenant-1", clock->now() + ahead);
    // The helper holds the token as soon as the request completes, before any expiry check has
    // run.
    EXPECT_EQ(client->httpHelper()->jwtToken(), "jwt");
    client->checkJWTokenForExpiry();
    if (ahead < OVNYotClient::kJWTokenExpiryMargin) {
      EXPECT_FALSE(client->jwtToken());
      EXPECT_FALSE(client->jwtTokenTriggerDate());
      // One true for the arrival and one false for the drop, in that order, with no repeats.
      EXPECT_EQ(owner->seen(), (std::vector<bool>{true, false}));
    } else {
      EXPECT_EQ(client->jwtToken(), "jwt");
      EXPECT_EQ(owner->seen(), (std::vector<bool>{true}));
    }
    drainMain();
  }
}

TEST_F(ClientTest, TokenServiceAnswersNilUntilAllThreeAreHeldAndRefreshDropsTheToken) {
  platform::log::CaptureSink capture;
  auto ask = [&] {
    // Starts out holding a value on purpose. If the reply block never ran, ask() would return
    // "unset" and the checks for nil would fail, so a nil result proves that the block was called
    // with nothing. The block must also run before requestJWToken() returns.
    std::optional<platform::foundation::Value> answer{platform::foundation::Value("unset")};
    client->requestJWToken([&](std::optional<platform::foundation::Value> v) { answer = v; });
    return answer;
  };
  EXPECT_FALSE(ask());
  EXPECT_TRUE(capture.contains("JWToken is nil or empty"));
  // This device id is replaced by the one that comes with the token, which is why the answer below
  // holds "device-1".
  client->setTheDeviceId(std::string("device-0"));
  // Token and device are now present but the tenant is empty, and an empty tenant counts as
  // missing, so the answer is still nil.
  client->tokenHandlerDidCompleteTokenRequest(*client->tokenHandler(), "secret-jwt", "device-1", "",
                                              clock->now() + 3600);
  EXPECT_FALSE(ask());
  EXPECT_TRUE(capture.contains("Tenant id is nil or empty"));
  client->tokenHandlerDidCompleteTokenRequest(*client->tokenHandler(), "secret-jwt", "device-1",
                                              "tenant-1", clock->now() + 3600);
  const auto answer = ask();
  // Stops the test here if there is no dictionary, since the lines below dereference it.
  ASSERT_TRUE(answer && answer->isDictionary());
  const auto& d = *answer->asDictionary();
  EXPECT_EQ(*d.find("JWToken")->asString(), "secret-jwt");
  EXPECT_EQ(*d.find("DeviceID")->asString(), "device-1");
  EXPECT_EQ(*d.find("TenantID")->asString(), "tenant-1");

  bool replied = false;
  client->requestJWTokenRefresh([&] { replied = true; });
  EXPECT_TRUE(replied);
  client->requestJWTokenRefresh(nullptr);  // no reply block: still fine
  EXPECT_FALSE(ask());
  // The refresh has to clear the helper's copy as well, or requests would go on carrying the
  // dropped token.
  EXPECT_FALSE(client->httpHelper()->jwtToken());
  EXPECT_EQ(owner->seen().back(), false);
  // Lets queued work log its lines before the captured messages are searched.
  drainMain();
  for (const auto& m : capture.messages()) {
    EXPECT_EQ(m.find("secret-jwt"), std::string::npos) << "the token is never logged: " << m;
  }
}

TEST_F(ClientTest, MissingPollIntervalLeavesTheTriggerIntervalAlone) {
  client->setPushServer(std::string("https://push.example.com"), 30.0, 90.0);
  EXPECT_TRUE(client->hasPushConfiguration());
  // Calls the handler's callback by hand, so the connected state is reached without a push server.
  client->pushCommandHandlerEstablishedConnection(*client->pushCommandHandler());
  drainMain();
  EXPECT_TRUE(client->connectedToPushServer());
  // Once connected, the trigger runs at the 90 passed last to setPushServer(), not at the 30.
  EXPECT_EQ(client->trigger()->interval(), 90u);
  // No polling interval was ever set: the push fallback interval stays.
  client->pushCommandHandlerDidFail(*client->pushCommandHandler(), std::nullopt, false);
  drainMain();
  EXPECT_FALSE(client->connectedToPushServer());
  EXPECT_EQ(client->trigger()->interval(), 90u);
  // With an interval of its own to return to, the client goes from 90 back to 45 when the push
  // connection fails.
  client->setThePolicyPollingInterval(45.0);
  client->pushCommandHandlerEstablishedConnection(*client->pushCommandHandler());
  client->pushCommandHandlerDidFail(*client->pushCommandHandler(), std::nullopt, false);
  drainMain();
  EXPECT_EQ(client->trigger()->interval(), 45u);
  EXPECT_EQ(client->phase(), OVNYotPhaseFetchingCommands) << "not registered: no command run";
}

TEST_F(ClientTest, TrustFailureWithoutSupplementalUrlsChangesNothing) {
  client->setTheServerUrl(std::string("https://yot-mgmt-api-eu-west-1"));
  // Sets the failure by hand; the check below acts on this flag, so no TLS connection is needed.
  client->serverAuthenticator()->setServerAuthFailed(true);
  client->checkIfSupplementalUrlIsNeeded();
  EXPECT_EQ(client->serverUrl(), "https://yot-mgmt-api-eu-west-1");
  // With no supplemental addresses at all, the failure flag stays up, unlike the next step, where
  // a map without the right region clears it.
  EXPECT_TRUE(client->serverAuthenticator()->serverAuthFailed());

  platform::log::CaptureSink capture;
  // The address yields the region eu-west-1 and the map knows just us-east-2, so the lookup fails
  // and the server address must stay as it is.
  client->setTheSupplementUrls(std::map<std::string, std::string>{{"us-east-2", "https://b"}});
  client->checkIfSupplementalUrlIsNeeded();
  EXPECT_TRUE(capture.contains("yot : No supplemental Url found for region eu-west-1"));
  EXPECT_FALSE(client->serverAuthenticator()->serverAuthFailed());
  EXPECT_EQ(client->serverUrl(), "https://yot-mgmt-api-eu-west-1");

  client->setTheSupplementUrls(std::map<std::string, std::string>{{"eu-west-1", "https://b"}});
  // The map now has an entry for eu-west-1, but this address splits into two parts and gives no
  // region, so the entry is not used.
  client->setTheServerUrl(std::string("https://no-region"));
  client->serverAuthenticator()->setServerAuthFailed(true);
  client->checkIfSupplementalUrlIsNeeded();
  EXPECT_TRUE(capture.contains("yot : Region unable to be detected"));
  EXPECT_EQ(client->serverUrl(), "https://no-region");
}

class TrailPurgeTest : public ClientTest {
 protected:
  // Puts the file one level below the trails folder, in a folder named after the kind. The stream
  // is a temporary that closes at the end of its statement, so the content is on disk before the
  // path is returned.
  std::string write(const std::string& kind, const std::string& name) {
    const fs::path folder = fs::path(OVNYotMessageTrails::trailsFolder()) / kind;
    fs::create_directories(folder);
    const auto path = (folder / name).string();
    std::ofstream(path) << "<trail/>";
    return path;
  }
  // Reads the real creation date from the file system. Tests set the fake wall clock relative to
  // it instead of trying to age the file; value() throws if there is no date.
  static Date created(const std::string& path) {
    return platform::foundation::fileCreationDate(path).value();
  }
  static constexpr double kMaxAge = 3600;
};

TEST_F(TrailPurgeTest, ATrailExactlyTheMaximumAgeStaysOneOlderGoesWithItsFolder) {
  const auto trail = write("status", "a.xml");
  const auto folder = fs::path(trail).parent_path();
  // Hands over the maximum age with trails switched off, so the purge runs when the test calls it
  // and not from a timer.
  client->enableMessageTrails(false, false, kMaxAge, 0);
  // The age is exactly 3600 seconds here and the trail stays; one second more, 3601, and it goes.
  clock->wall = created(trail) + kMaxAge;
  platform::log::CaptureSink capture;
  EXPECT_FALSE(client->checkMessageTrailsAge());
  EXPECT_TRUE(fs::exists(trail));
  EXPECT_TRUE(capture.contains("trails : There are no trails to be purged."));
  clock->wall = created(trail) + kMaxAge + 1;
  EXPECT_TRUE(client->checkMessageTrailsAge());
  EXPECT_FALSE(fs::exists(trail));
  EXPECT_FALSE(fs::exists(folder)) << "a folder whose trails were all old goes with them";
}

TEST_F(TrailPurgeTest, AYoungTrailKeepsItsFolderAndLooseFilesStay) {
  const auto old = write("events", "1.xml");
  std::string young;
  // File dates can be too coarse to tell two quick writes apart, so new files are written until
  // one is dated strictly later than the first, with at most 100 tries.
  for (int i = 0; i < 100 && (young.empty() || !(created(old) < created(young))); ++i) {
    young = write("events", "2-" + std::to_string(i) + ".xml");
  }
  // Without a real gap between the dates no clock setting could separate the two files, so the
  // test stops here.
  ASSERT_TRUE(created(old) < created(young));
  const auto loose = (fs::path(OVNYotMessageTrails::trailsFolder()) / "loose.xml").string();
  std::ofstream(loose) << "x";
  client->enableMessageTrails(false, false, kMaxAge, 0);
  // Makes the young trail exactly 3600 seconds old, which is still allowed, while the old one is
  // past the limit by the gap found above.
  clock->wall = created(young) + kMaxAge;
  EXPECT_TRUE(client->checkMessageTrailsAge());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(loose)) << "files lying in the trails folder itself are left alone";
}

TEST_F(TrailPurgeTest, SwitchingOnPurgesAtOnceAndOnTheTimerSwitchingOffStops) {
  platform::log::CaptureSink capture;
  // Creation dates are real times, so the fake wall clock has to start from the real present.
  clock->wall = Date::now();
  client->enableMessageTrails(true, false, kMaxAge, 600);
  EXPECT_TRUE(client->registrationHandler() != nullptr);
  EXPECT_TRUE(client->commandResponseHandler()->persistMessageTrails());
  EXPECT_TRUE(capture.contains("trails : There are no message trails directories to be purged."));
  ASSERT_TRUE(client->purgeMessageTrailsTimer());
  // Exactly one timer is live on the clock, the purge timer just started.
  EXPECT_EQ(clock->live().size(), 1u);

  // Written after switching on, so the immediate purge cannot have seen it and its removal must
  // come from the timer.
  const auto trail = write("jwtoken", "t.xml");
  // Sets the clock to 3001 seconds after creation, when the trail is still young enough. Advancing
  // by 600 brings the age to 3601, just past the limit, as the timer fires.
  clock->wall = created(trail) + kMaxAge + 1 - 600;
  clock->advance(600);  // the timer fires: the wall clock passes the trail's age
  EXPECT_FALSE(fs::exists(trail));
  EXPECT_TRUE(capture.contains("trails : Successfully purged old message trails."));

  client->enableMessageTrails(false, false, kMaxAge, 600);
  EXPECT_FALSE(client->commandResponseHandler()->persistMessageTrails());
  EXPECT_FALSE(client->purgeMessageTrailsTimer());
  // The timer must be gone from the clock too, not just from the client, or it would go on firing
  // after trails are switched off.
  EXPECT_TRUE(clock->live().empty());
}

}  // namespace
