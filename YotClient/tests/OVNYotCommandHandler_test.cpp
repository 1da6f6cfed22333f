// The command handler as the adapter between the command broker and its owner.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "YotClient/OVNYotCommandHandler.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::Value;

// Stands in for the owner and turns each callback into one line of text in calls, so a test can
// check order and arguments with a single vector comparison. The methods that return bool hand
// back answer, so a test can run with both values and tell a forwarded answer from a constant one.
struct Owner : OVNYotCommandHandlerDelegate {
  std::vector<std::string> calls;
  bool answer = true;
  std::optional<Data> fragment;

  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge&, const std::string& user,
      const std::string& password) override {
    calls.push_back("verify " + user + " " + password);
    // No credential is offered, so the handler's own verifyAuthenticationChallenge has to come out
    // false in the test that passes an empty challenge.
    return std::nullopt;
  }
  bool commandHandlerDidReceivePolicy(OVNYotCommandHandler&, const std::string& policy,
                                      const std::string& app) override {
    calls.push_back("policy " + policy + " " + app);
    return answer;
  }
  bool commandHandlerDidReceiveFlags(OVNYotCommandHandler&, const Value::Dictionary& f) override {
    calls.push_back("flags " + std::to_string(f.size()));
    return answer;
  }
  bool commandHandlerDidReceiveAction(OVNYotCommandHandler&, const std::string& body,
                                      const std::string& id, const std::string& app) override {
    calls.push_back("action " + body + " " + id + " " + app);
    return answer;
  }
  bool commandHandlerDidReceiveMigrationRequestWithConclaveURL(
      OVNYotCommandHandler&, const std::optional<std::string>& url,
      const std::optional<std::string>& token) override {
    // An absent url or token is written as nil, which keeps it apart from an empty string, which
    // would leave nothing between the blanks.
    calls.push_back("migrate " + url.value_or("nil") + " " + token.value_or("nil"));
    return answer;
  }
  void commandHandlerDidComplete(OVNYotCommandHandler&) override { calls.push_back("complete"); }
  void commandHandlerDidFail(OVNYotCommandHandler&) override { calls.push_back("fail"); }
  void commandHandlerDidFailWithCommunicationError(OVNYotCommandHandler&, const Error& e,
                                                   bool rereg) override {
    // The suffix makes the flag visible in the text: code 401 with a true flag gives
    // "fail-communication 401 rereg", with a false one just "fail-communication 401".
    calls.push_back("fail-communication " + std::to_string(e.code()) + (rereg ? " rereg" : ""));
  }
  void didReceiveFragment(const Data&, const std::string& key, const std::string&) override {
    calls.push_back("fragment " + key);
  }
  std::optional<Data> getFragmentWithKey(const std::string& key, const std::string&) override {
    calls.push_back("get " + key);
    return fragment;
  }
  void updateFragmentList(const std::vector<std::string>& list, const std::string&) override {
    calls.push_back("list " + std::to_string(list.size()));
  }
  void updateProxyUsage(const std::string& route, const std::string& user,
                        std::uint64_t type) override {
    calls.push_back("proxy " + route + " " + user + " " + std::to_string(type));
  }
};

class CommandHandlerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // The fixture keeps its own strong reference to the owner; the last test drops it to see the
    // handler without one.
    owner = std::make_shared<Owner>();
    handler = OVNYotCommandHandler::initWithDelegate(owner);
  }
  OVNYotCommandBroker& broker() { return *handler->commandBroker(); }
  std::shared_ptr<Owner> owner;
  std::shared_ptr<OVNYotCommandHandler> handler;
};

TEST_F(CommandHandlerTest, CredentialsAreKeptOnlyWhenAllThreeHaveContent) {
  EXPECT_TRUE(handler->setPreferredServer("https://s", "ep", "pw"));
  // One unusable part rejects the whole call. An empty password and an absent endpoint id both
  // return false, and the checks below still find all three values of the first call, so old and
  // new credentials never mix here.
  EXPECT_FALSE(handler->setPreferredServer("https://t", "ep2", ""));
  EXPECT_FALSE(handler->setPreferredServer("https://t", std::nullopt, "pw2"));
  EXPECT_EQ(handler->server(), "https://s");
  EXPECT_EQ(handler->endpointId(), "ep");
  EXPECT_EQ(handler->password(), "pw");
}

TEST_F(CommandHandlerTest, FailuresReachTheOwnerExceptErrorTypeZero) {
  handler->yotCommandAdministrateCommandDidFailWithError(broker(), 0);
  EXPECT_TRUE(owner->calls.empty()) << "error type 0 reaches nobody";
  // Types 3 and 1 both arrive as the same plain "fail", because the owner's method has no
  // parameter for the type.
  handler->yotCommandAdministrateCommandDidFailWithError(broker(), 3);
  handler->yotCommandAdministrateCommandDidFailWithError(broker(), 1);
  handler->yotCommandAdministrateCommandDidFailWithCommunicationError(
      broker(), Error("YotConnectionErrorDomain", 401), true);
  handler->yotCommandDidComplete(broker());
  EXPECT_EQ(owner->calls,
            (std::vector<std::string>{"fail", "fail", "fail-communication 401 rereg", "complete"}));
}

TEST_F(CommandHandlerTest, AnswersAndPassThroughsReachTheOwnerUnchanged) {
  // Both answers are needed, since a handler returning a constant would pass one round and miss
  // the other. Each round records four calls: policy, flags, action and migrate.
  for (bool answer : {true, false}) {
    owner->answer = answer;
    EXPECT_EQ(handler->yotCommandDidRecievePolicy(broker(), "<p/>", "ALC"), answer);
    EXPECT_EQ(handler->yotCommandDidReceiveFlags(broker(), Value::Dictionary{{"a", Value(1)}}),
              answer);
    EXPECT_EQ(handler->yotCommandDidRecieveAction(broker(), "run", "c1", "X"), answer);
    EXPECT_EQ(handler->yotCommandDidReceiveMigrationRequestWithConclaveURL(broker(), "https://n",
                                                                           std::nullopt),
              answer);
  }
  owner->fragment = Data{'f'};
  EXPECT_EQ(handler->getFragmentWithKey("k", "ALC"), owner->fragment);
  handler->didReceiveFragment(Data{}, "k", "ALC");
  handler->updateFragmentList({"a", "b"}, "ALC");
  handler->updateProxyUsage("relay:443", "u", 4);
  EXPECT_FALSE(handler->verifyAuthenticationChallenge({}, "ep", "pw"));
  // Skips the eight entries left by the loop, two rounds of four, and compares the five calls made
  // after it.
  EXPECT_EQ(std::vector<std::string>(owner->calls.begin() + 8, owner->calls.end()),
            (std::vector<std::string>{"get k", "fragment k", "list 2", "proxy relay:443 u 4",
                                      "verify ep pw"}));
  // Indexes 0 and 3 are the first and last call of the first round. The token passed as nullopt
  // has to reach the owner still absent, hence the nil.
  EXPECT_EQ(owner->calls.at(0), "policy <p/> ALC");
  EXPECT_EQ(owner->calls.at(3), "migrate https://n nil");
}

TEST_F(CommandHandlerTest, AGoneOwnerAnswersNo) {
  // This destroys the owner only as long as the handler does not keep it alive, so the test also
  // pins down that ownership rule. Since answer starts as true, the false below cannot have come
  // from the owner.
  owner.reset();
  EXPECT_FALSE(handler->yotCommandDidRecieveAction(broker(), "run", "c1", "X"));
  handler->yotCommandDidComplete(broker());  // nobody to tell, no crash
}

}  // namespace
