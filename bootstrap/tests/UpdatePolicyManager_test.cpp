// The token and the policy poll through scripted brokers that answer on the main queue, as the
// management-service client does; the pause between exchanges is recorded instead of waited.

#include "bootstrap/UpdatePolicyManager.h"

#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "platform/dispatch/Queue.h"

using platform::foundation::Error;
using platform::foundation::Value;

namespace {

// Holds what the parser requires, a subscription tag, a rux server and a content server, plus one
// feature and a fixed version. It has no telemetry server and no update cache, so those optional
// parts play no role in the poll tests.
const std::string kPolicy =
    "<policy><cloud_subscription Tag=\"STABLE\"/><Features><Feature id=\"F1\"/></Features>"
    "<fixed_version><token>FV</token><name>1.2</name></fixed_version>"
    "<server_names><tarn3><rux>rux.orvane.com</rux><content_servers><server>cdn.orvane.com"
    "</server></content_servers></tarn3></server_names></policy>";

// Builds a helper that doesn't wait on creation, watch a queue or follow the machine's proxy
// settings, so results don't depend on the host. The tests need it only to construct the two
// reference brokers.
std::shared_ptr<OVNYotHttpHelper> testHelper() {
  OVNURLSessionHandler::Options options;
  options.creationWait = 0;
  options.monitorQueue = false;
  options.followConfigurationDaemon = false;
  options.followSystemProxySettings = false;
  return OVNYotHttpHelper::create(OVNURLSessionHandler::create(options),
                                  OVNURLBrokerConfiguration::noProxyConfiguration());
}

// One exchange's outcome: a policy text, nothing, a communication error or a broker code.
struct Policy {
  std::string text;
};
struct NoPolicy {};
struct CommunicationError {
  Error error;
};
struct BrokerCode {
  std::int32_t code;
};
using Outcome = std::variant<Policy, NoPolicy, CommunicationError, BrokerCode>;

// Stands in for the command broker: each call takes the next outcome from the script and plays it
// back to the manager as delegate callbacks. It counts the exchanges and keeps the application ids
// of the latest one.
struct ScriptedCommandBroker : YOTBrokering {
  std::weak_ptr<ALCPolicyManager> manager;
  std::shared_ptr<OVNYotCommandBroker> reference;  // only passed to the callbacks
  std::deque<Outcome> script;
  int exchanges = 0;
  std::vector<std::string> appIds;
  std::vector<bool> answers;  // what the manager answered to policy, flags and actions

  void administrateCommands(const std::string&, const std::string&, const std::string&,
                            const std::vector<std::string>& ids) override {
    ++exchanges;
    appIds = ids;
    // A script that has run out goes on answering without a policy, so an empty script means an
    // endless series of such exchanges. The case that never gets a policy relies on this to reach
    // 20.
    Outcome outcome = script.empty() ? Outcome(NoPolicy{}) : script.front();
    if (!script.empty()) script.pop_front();
    // The outcome is copied into the block because its script entry is already popped. The block
    // holds the broker by plain pointer and locks the manager only when it runs, so the fixture
    // must still own both then.
    platform::dispatch::Queue::main()->async([this, outcome] {
      auto delegate = manager.lock();
      auto& broker = *reference;
      if (auto* p = std::get_if<Policy>(&outcome)) {
        // One policy exchange adds three answers in a fixed order, policy, flags, action, and only
        // then reports completion. The acknowledgement test compares the list in that order.
        answers.push_back(delegate->yotCommandDidRecievePolicy(broker, p->text, "ALC"));
        answers.push_back(delegate->yotCommandDidReceiveFlags(broker, {}));
        answers.push_back(delegate->yotCommandDidRecieveAction(broker, "b", "a", "ALC"));
        delegate->yotCommandDidComplete(broker);
      } else if (std::holds_alternative<NoPolicy>(outcome)) {
        delegate->yotCommandDidComplete(broker);
      } else if (auto* e = std::get_if<CommunicationError>(&outcome)) {
        delegate->yotCommandAdministrateCommandDidFailWithCommunicationError(broker, e->error,
                                                                             false);
      } else {
        delegate->yotCommandAdministrateCommandDidFailWithError(broker,
                                                                std::get<BrokerCode>(outcome).code);
      }
    });
  }
};

// Answers a token request with the stored dictionary, or with a failure once the reply is reset.
// The reply is read when the queued block runs, not when the request is made.
struct ScriptedTokenBroker : JWTokenBrokering {
  std::weak_ptr<ALCPolicyManager> manager;
  std::shared_ptr<OVNYotJWTokenBroker> reference;
  std::optional<Value::Dictionary> reply;  // nothing: the request fails
  int requests = 0;

  void request(const std::string&, const std::string&, const std::string&) override {
    ++requests;
    platform::dispatch::Queue::main()->async([this] {
      if (reply) {
        manager.lock()->tokenHandlerDidCompleteTokenRequest(*reference, reply);
      } else {
        manager.lock()->tokenHandlerDidFail(*reference, false);
      }
    });
  }
};

class UpdatePolicyManagerTest : public ::testing::Test {
 protected:
  // The table tests call this again for each case, so it must rebuild everything a case changes:
  // the recorded pauses, both brokers with their counters, and the manager.
  void SetUp() override {
    pauses.clear();
    helper = testHelper();
    commands = std::make_shared<ScriptedCommandBroker>();
    tokens = std::make_shared<ScriptedTokenBroker>();
    tokens->reply = Value::Dictionary{
        {"access_token", Value("jwt")}, {"device_id", Value("dev")}, {"tenant_id", Value("ten")}};
    ALCPolicyManager::Options options;
    options.tokenBroker = tokens;
    options.yotBroker = commands;
    // The duration is recorded before the throw, so a cancelled pause still counts as a pause that
    // was asked for.
    options.pause = [this](std::chrono::nanoseconds duration) {
      pauses.push_back(duration);
      if (cancelPause) throw std::runtime_error("cancelled");
    };
    manager = ALCPolicyManager::init("endpoint", "password", "https://m.orvane.com", options);
    // The manager takes the brokers in its options and the brokers call back into the manager, so
    // the links back can be set only after init. They are weak and don't keep the manager alive.
    commands->manager = manager;
    commands->reference = OVNYotCommandBroker::initWithDelegate(manager, helper);
    tokens->manager = manager;
    tokens->reference = OVNYotJWTokenBroker::initWithDelegate(manager, helper);
  }

  std::shared_ptr<OVNYotHttpHelper> helper;
  std::shared_ptr<ScriptedCommandBroker> commands;
  std::shared_ptr<ScriptedTokenBroker> tokens;
  std::shared_ptr<ALCPolicyManager> manager;
  std::vector<std::chrono::nanoseconds> pauses;
  bool cancelPause = false;
};

// A pause follows each exchange that brings no policy, the last one included: a policy in the
// third exchange means 3 exchanges and 2 pauses, while 20 fruitless exchanges mean 20 pauses and
// then an error.
TEST_F(UpdatePolicyManagerTest, PollPausesAfterEveryExchangeWithoutAPolicy) {
  struct Case {
    const char* name;
    std::deque<Outcome> script;
    int exchanges;
    std::size_t pauses;
    bool policy;
  };
  const std::vector<Case> cases = {
      {"policy at once", {Policy{kPolicy}}, 1, 0, true},
      {"policy in the third exchange", {NoPolicy{}, NoPolicy{}, Policy{kPolicy}}, 3, 2, true},
      {"never a policy", {}, 20, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    commands->script = c.script;
    if (c.policy) {
      manager->fetchPrereqs();
    } else {
      EXPECT_THROW(manager->fetchPrereqs(), ALCPolicyManagerError);
    }
    EXPECT_EQ(commands->exchanges, c.exchanges);
    EXPECT_EQ(commands->appIds, std::vector<std::string>{"ALC"});
    ASSERT_EQ(pauses.size(), c.pauses);
    for (auto pause : pauses) EXPECT_EQ(pause, std::chrono::seconds(3));
    // These hold in the failing case too: a poll that ends without a policy doesn't discard the
    // token values obtained for it.
    EXPECT_EQ(manager->jwtToken(), "jwt");
    EXPECT_EQ(manager->deviceId(), "dev");
    EXPECT_EQ(manager->tenantId(), "ten");
    EXPECT_FALSE(manager->policyRequestPending());
  }
}

TEST_F(UpdatePolicyManagerTest, APolicyIsReadAndNeitherItNorFlagsOrActionsAreAcknowledged) {
  commands->script = {Policy{kPolicy}};
  manager->fetchPrereqs();
  ALCPolicy expected;
  expected.subscriptions = {{"8A41D6F2-5E93-4C07-B1D8-E2F07A35C916", "STABLE"}};
  expected.features = {"F1"};
  expected.ruxLocation = "https://rux.orvane.com";
  expected.cdnLocation = "https://cdn.orvane.com";
  expected.fixedVersionToken = "FV";
  EXPECT_EQ(manager->alcPolicy(), expected);
  EXPECT_EQ(commands->answers, (std::vector<bool>{false, false, false}));
}

// A failure is not retried. The communication error comes in the second exchange, after one pause,
// and the other two cases end in the first with no pause at all.
TEST_F(UpdatePolicyManagerTest, FailedExchangesEndThePollAtOnce) {
  const Error communication(platform::foundation::NSURLErrorDomain, -1004);
  struct Case {
    const char* name;
    std::deque<Outcome> script;
    int exchanges;
    std::optional<Error> error;  // nothing: the policy itself is unreadable
  };
  const std::vector<Case> cases = {
      {"communication error", {NoPolicy{}, CommunicationError{communication}}, 2, communication},
      {"broker error code", {BrokerCode{7}}, 1, Error(kOVNYOTErrorDomain, 7)},
      {"unreadable policy", {Policy{"<policy/>"}}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    commands->script = c.script;
    if (c.error) {
      try {
        manager->fetchPrereqs();
        ADD_FAILURE() << "no error";
      } catch (const ALCPolicyExchangeError& e) {
        // The broker's bare code reaches the caller as an Error in kOVNYOTErrorDomain, so code 7
        // must equal Error(kOVNYOTErrorDomain, 7). A communication error must arrive unchanged.
        EXPECT_EQ(e.error(), *c.error);
      }
    } else {
      EXPECT_THROW(manager->fetchPrereqs(), ALCPolicyParser::ParsingError);
    }
    EXPECT_EQ(commands->exchanges, c.exchanges);
    // Only the exchanges before the failing one are followed by a pause, hence one less than the
    // exchanges: 2 give 1, and 1 gives 0.
    EXPECT_EQ(pauses.size(), static_cast<std::size_t>(c.exchanges - 1));
    EXPECT_TRUE(manager->alcPolicy().subscriptions.empty());
  }
}

// The script is empty, so the first exchange brings no policy and leads to the pause. What the
// pause throws must come out of fetchPrereqs, with no second exchange.
TEST_F(UpdatePolicyManagerTest, ACancelledPauseEndsThePoll) {
  cancelPause = true;
  EXPECT_THROW(manager->fetchPrereqs(), std::runtime_error);
  EXPECT_EQ(commands->exchanges, 1);
}

TEST_F(UpdatePolicyManagerTest, AFailedTokenLeavesEmptyValuesAndThePollGoesOn) {
  // With no reply the token broker takes its failure path. The poll must still run and find the
  // policy in its first exchange.
  tokens->reply.reset();
  commands->script = {Policy{kPolicy}};
  manager->fetchPrereqs();
  EXPECT_EQ(manager->jwtToken(), "");
  EXPECT_EQ(manager->deviceId(), "");
  EXPECT_EQ(manager->tenantId(), "");
  EXPECT_EQ(commands->exchanges, 1);

  // A token callback with nothing pending changes nothing.
  manager->tokenHandlerDidCompleteTokenRequest(*tokens->reference,
                                               Value::Dictionary{{"access_token", Value("late")}});
  EXPECT_EQ(manager->jwtToken(), "");
  EXPECT_FALSE(manager->tokenRequestPending());
}

}  // namespace
