// The token handler with the configuration daemon's stand-in and the broker daemon as real
// processes (and the management-service stand-in for the request), the expiry timer on a fake
// clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "YotClient/OVNYotJWTokenHandler.h"
#include "YotClient/tests/FakeClock.h"
#include "YotClient/tests/ServiceProcess.h"
#include "YotClient/tests/YotBrokeredTest.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNXPCClientConnection.h"
#include "ipc/Timing.h"
#include "ipc/testing/BrokeredTest.h"
#include "platform/sys/Paths.h"

namespace {

using platform::foundation::Value;

// Records the delegate calls in order as short texts. The token appears only as "set", so
// expectations need not know its value, and an empty one no longer matches them.
struct Owner : OVNYotJWTokenHandlerDelegate {
  std::vector<std::string> calls;
  platform::foundation::Date expiry;
  void tokenHandlerDidCompleteTokenRequest(OVNYotJWTokenHandler&, const std::string& token,
                                           const std::string& device, const std::string& tenant,
                                           const platform::foundation::Date& e) override {
    calls.push_back("token " + std::string(token.empty() ? "" : "set") + " " + device + " " +
                    tenant);
    expiry = e;
  }
  void tokenHandlerExpiredToken(OVNYotJWTokenHandler&) override { calls.push_back("expired"); }
  void tokenHandlerDidFail(OVNYotJWTokenHandler&, bool rereg) override {
    calls.push_back(rereg ? "fail rereg" : "fail");
  }
};

class TokenHandlerTest : public YotBrokeredTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside a called function returns only from that function; the wrapper
    // stops SetUp here as well.
    ASSERT_NO_FATAL_FAILURE(startBrokerAndSettingsDaemon());
    clock = std::make_shared<FakeClock>();
    owner = std::make_shared<Owner>();
    // The process's connection to the daemon, as the handler's request() waits for it.
    configClient = std::make_unique<OVNXPCClientHelper>();
    ASSERT_EQ(configClient->connectAndWaitForFirstConnectionForService(
                  "com.orvane.configxpc",
                  platform::xpc::XPCInterface::interfaceWithProtocol<OVNConfigXPCProtocol>(), 30),
              0);
  }
  // The handler goes first, while the connection it uses still exists. The timing is then put back
  // to a default value so that nothing carries over to the next test.
  void TearDown() override {
    handler.reset();
    configClient.reset();
    ipc::setTiming({});
  }
  // Timers are made on the fake clock, so they collect in clock->timers and a test can bring on
  // the expiry with advance() instead of waiting.
  std::shared_ptr<OVNYotJWTokenHandler> make(std::shared_ptr<OVNYotHttpHelper> helper) {
    return OVNYotJWTokenHandler::initWithDelegate(owner, std::move(helper), clock);
  }
  // Hands the handler a token reply as the broker does.
  void reply(Value expiresIn) {
    // The lifetime comes in as a Value so that a test can also pass one of the wrong type.
    Value::Dictionary token;
    token.set("access_token", Value("jwt"));
    token.set("device_id", Value("device-1"));
    token.set("tenant_id", Value("tenant-1"));
    token.set("expires_in", std::move(expiresIn));
    handler->tokenHandlerDidCompleteTokenRequest(*handler->tokenBroker(), token);
  }
  // Runs the main queue until `n` timers were made.
  bool timersMade(std::size_t n) {
    // Replaced timers stay in the list, so n is a running total: 2 after the first stored token, 3
    // after one more timer.
    return runMainUntil([&] { return clock->timers.size() >= n; }, std::chrono::seconds(30));
  }

  std::unique_ptr<OVNXPCClientHelper> configClient;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<OVNYotJWTokenHandler> handler;
};

TEST_F(TokenHandlerTest, AValidTokenStoresItsLifetimeAndArmsTheTimerTwice) {
  ServiceProcess service(tempRoot(), {"--token-lifetime", "1800"});
  ASSERT_TRUE(service.ready());
  handler = make(service.helper);
  ASSERT_TRUE(handler->setPreferredServer(service.base, service.endpointId, service.password));
  handler->request();
  ASSERT_TRUE(runMainUntil([&] { return !owner->calls.empty(); }));
  EXPECT_EQ(owner->calls,
            (std::vector<std::string>{"token set device-" + service.endpointId + " tenant-1"}));
  // The expiry date is reckoned from the wall clock, while the timer below is set against the
  // media clock. Neither moves by itself, so both differences are exactly 1800.
  EXPECT_DOUBLE_EQ(owner->expiry.timeIntervalSince1970() - clock->wall.timeIntervalSince1970(),
                   1800);
  EXPECT_DOUBLE_EQ(handler->getLifetime(), 1800);
  // Once after the write, once at the daemon's change notification.
  ASSERT_TRUE(timersMade(2));
  // Kept so that its firing can be replayed after the second timer has replaced it.
  auto first = clock->timers[0];
  auto current = handler->expirationTimer();
  EXPECT_EQ(current, clock->timers[1]);
  EXPECT_FALSE(first->isValid());
  EXPECT_DOUBLE_EQ(current->fireTime() - clock->media, 1800);

  // A replaced timer's firing is ignored; the current one's is the expiry.
  handler->expirationTimerFired(first);
  EXPECT_EQ(owner->calls.size(), 1u);
  clock->advance(1800);
  EXPECT_EQ(owner->calls.back(), "expired");
  EXPECT_FALSE(handler->expirationTimer());

  // Another key's change leaves the timer alone.
  const std::size_t made = clock->timers.size();
  handler->handleGlobalSettingsDidChange(
      {kZelGlobalSettingsDidChangeNotification, std::nullopt,
       Value::Dictionary{{kZelGlobalSettingsKeyModified, Value("OVNYotOtherKey")}}});
  // The predicate is never true, so the main queue runs for the full second and a wrongly armed
  // timer would have time to appear.
  runMainUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(clock->timers.size(), made);
}

TEST_F(TokenHandlerTest, RepliesWithoutANumericLifetimeFailWithoutReregistration) {
  handler = make(OVNYotHttpHelper::sharedHelper());
  // Text is refused even though it holds digits; only a number counts as a lifetime.
  reply(Value("3600"));
  // Here the lifetime is a number, but device_id and tenant_id are absent, so the missing fields
  // alone cause the failure.
  Value::Dictionary missing{{"access_token", Value("jwt")}, {"expires_in", Value(60)}};
  handler->tokenHandlerDidCompleteTokenRequest(*handler->tokenBroker(), missing);
  handler->tokenHandlerDidCompleteTokenRequest(*handler->tokenBroker(), std::nullopt);
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"fail", "fail", "fail"}));
  runMainUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_TRUE(clock->timers.empty());
  EXPECT_DOUBLE_EQ(handler->getLifetime(), 0) << "nothing stored";
}

TEST_F(TokenHandlerTest, WhenTheWriteFailsTheStoredLifetimeWins) {
  handler = make(OVNYotHttpHelper::sharedHelper());
  reply(Value(3600));
  // Both timers must exist before the file is blocked, or the late change notification of the
  // first write could be counted as the third timer.
  ASSERT_TRUE(timersMade(2));
  EXPECT_DOUBLE_EQ(handler->getLifetime(), 3600);

  // The domain's file cannot be replaced any more: the daemon refuses the write and keeps 3600.
  const std::string plist =
      platform::sys::path("/Library/Preferences/com.orvane.YotPreferences.plist");
  std::filesystem::remove(plist);
  // A file cannot be renamed over a directory, and the entry inside keeps the directory from being
  // removed as an empty one.
  std::filesystem::create_directories(plist + "/blocked");
  reply(Value(1800));
  ASSERT_TRUE(timersMade(3));
  // The reply said 1800 but the timer runs for 3600, so it is armed from the lifetime read back
  // from the daemon, not from the reply.
  EXPECT_DOUBLE_EQ(handler->expirationTimer()->fireTime() - clock->media, 3600);
  // The owner is told of both tokens; a refused write does not turn the second into a failure.
  EXPECT_EQ(owner->calls.size(), 2u);
}

}  // namespace
