// The command broker against the management-service stand-in over TLS, the main run loop run by
// the test (local steps continue there).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include <algorithm>

#include "YotClient/OVNYotCommandBroker.h"
#include "YotClient/OVNYotComputerStatus.h"
#include "YotClient/tests/ServiceProcess.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/testing/TempRootTest.h"
#include "platform/trust/Certificate.h"
#include "standins/ManagementService/ManagementService.h"

namespace {

using platform::codesign::testing::TestTLS;
using platform::foundation::Data;
using platform::foundation::Value;

// Writes the broker's callbacks down as short strings in arrival order, so a test can compare a
// whole pass with one vector. The mutex covers only `events`; the other fields are set or read by
// the tests between passes. Fragment look-ups and proxy usage leave no entry, so they never appear
// in an expected list.
struct Delegate : OVNYotCommandDelegate {
  std::mutex m;
  std::vector<std::string> events;  // in order
  // The answer to the policy callback alone; the flags, action and migration callbacks return true
  // whatever this holds.
  bool acknowledge = true;
  // Keyed by fragment id. A fragment found here is not requested from the service.
  std::map<std::string, Data> storedFragments;
  std::string policy;

  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  // A pass ends with one closing entry, so looking at the last one is enough. The prefix "fail"
  // covers both failure forms, "fail 3" as well as "fail-communication ...", and matches neither
  // "flags" nor "fragment".
  bool finished() {
    std::lock_guard lock(m);
    return !events.empty() && (events.back() == "complete" || events.back().rfind("fail", 0) == 0);
  }
  void yotCommandDidComplete(OVNYotCommandBroker&) override { add("complete"); }
  void yotCommandAdministrateCommandDidFailWithError(OVNYotCommandBroker&,
                                                     std::int32_t c) override {
    add("fail " + std::to_string(c));
  }
  // Domain, code and the re-registration wish go into one string, for example "fail-communication
  // YotConnectionErrorDomain 401 rereg"; without the wish the text stops after the code.
  void yotCommandAdministrateCommandDidFailWithCommunicationError(
      OVNYotCommandBroker&, const platform::foundation::Error& e, bool rereg) override {
    add("fail-communication " + e.domain() + " " + std::to_string(e.code()) +
        (rereg ? " rereg" : ""));
  }
  // Keeps the text of the latest policy only, while `events` gets one entry for each delivery.
  bool yotCommandDidRecievePolicy(OVNYotCommandBroker&, const std::string& p,
                                  const std::string& app) override {
    policy = p;
    add("policy " + app);
    return acknowledge;
  }
  bool yotCommandDidReceiveFlags(OVNYotCommandBroker&, const Value::Dictionary& flags) override {
    add("flags " + std::to_string(flags.size()));
    return true;
  }
  bool yotCommandDidRecieveAction(OVNYotCommandBroker&, const std::string& body,
                                  const std::string& id, const std::string&) override {
    add("action " + id + " " + body);
    return true;
  }
  bool yotCommandDidReceiveMigrationRequestWithConclaveURL(
      OVNYotCommandBroker&, const std::optional<std::string>& url,
      const std::optional<std::string>& token) override {
    add("migrate " + url.value_or("nil") + " " + token.value_or("nil"));
    return true;
  }
  void didReceiveFragment(const Data& f, const std::string& key, const std::string& app) override {
    add("fragment " + key + " " + app + " " + std::string(f.begin(), f.end()));
  }
  // Looks up by key alone and ignores the application. An unknown key gives nothing, which sends
  // the broker to the service for that fragment.
  std::optional<Data> getFragmentWithKey(const std::string& key, const std::string&) override {
    auto it = storedFragments.find(key);
    return it == storedFragments.end() ? std::nullopt : std::optional<Data>(it->second);
  }
  void updateFragmentList(const std::vector<std::string>& list, const std::string& app) override {
    add("fragment-list " + app + " " + std::to_string(list.size()));
  }
  void updateProxyUsage(const std::string&, const std::string&, std::uint64_t) override {}
};

// Each test gets its own service, a freshly registered endpoint and a broker that talks to the
// service over TLS. The endpoint must be registered before a pass runs, because its id and
// password go into `administrateCommands`.
class CommandBrokerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    standins::management::Options options;
    // The same "T1" is given to the helper and used in `registerEndpoint`; the three have to
    // agree.
    options.registrationTokens = {"T1"};
    // A newly registered endpoint finds this policy waiting as the command "policy-ALC-1", with
    // its text at "/policy/application/ALC/p1". Tests that queue commands of their own meet it
    // too.
    options.policies = {{"ALC", "<policy v='1'/>"}};
    service = std::make_unique<standins::management::ManagementService>(options);
    service->start();

    helper = testHttpHelper();
    // The authenticator reads its certificates from a directory, so the test root is written there
    // in DER form before `loadCertificates` is called.
    const auto der = platform::trust::certificateDER(TestTLS::shared().root.certificate);
    tempRoot().writeFile("/certificates/root.der", std::string(der.begin(), der.end()));
    auto authenticator = std::make_shared<OVNYotServerAuthenticator>();
    authenticator->loadCertificates(tempRoot().path("/certificates").string());
    helper->setServerAuthenticator(authenticator);
    helper->setRegToken("T1");
    registerEndpoint();
    delegate = std::make_shared<Delegate>();
    broker = OVNYotCommandBroker::initWithDelegate(delegate, helper);
  }

  // Registers over the stand-in's own interface (the registration road has its own tests).
  void registerEndpoint() {
    const std::string dir = tempRoot().path("/tls").string();
    TestTLS::shared().writeFiles(dir);
    httplib::SSLClient client(
        "127.0.0.1", std::stoi(service->baseURL().substr(service->baseURL().rfind(':') + 1)));
    // This file exists only once `writeFiles` above has run.
    client.set_ca_cert_path((dir + "/ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    const OVNYotComputerStatus status = testComputerStatus();
    // A first registration has no credentials yet, so id and password are empty and only the token
    // counts.
    auto reply = client.Post(
        "/register", {{"Authorization", OVNYotAuthentication::authStringForId("", "", "T1")}},
        status.createStatusXML(), "application/xml; charset=utf-8");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    auto credentials =
        OVNYotAuthentication::credentialsFromData(Data(reply->body.begin(), reply->body.end()));
    ASSERT_TRUE(credentials);
    endpointId = credentials->first;
    password = credentials->second;
  }

  // Runs one pass from start to end and leaves just that pass's entries in `delegate->events`.
  void runPass(const std::vector<std::string>& apps = {"ALC"}) {
    {
      // Without clearing, the "complete" of an earlier pass would make `finished()` true at once.
      // The lock is released before the pass starts, since the callbacks take the same mutex and
      // it is not recursive.
      std::lock_guard lock(delegate->m);
      delegate->events.clear();
    }
    broker->administrateCommands(service->baseURL(), endpointId, password, apps);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The main run loop has to be turned here, as a plain sleep would stall the broker's steps.
    // Slices of 20 ms let the end be noticed soon, and 60 seconds bound a pass that hangs.
    while (!delegate->finished() && std::chrono::steady_clock::now() < deadline) {
      platform::dispatch::RunLoop::main().runUntil(
          std::chrono::system_clock::now() + std::chrono::milliseconds(20), true);
    }
    ASSERT_TRUE(delegate->finished()) << "the pass did not end";
  }
  // The journal grows over all passes of a test, so callers look at the last entry or index from
  // an earlier size. Registration is left out, which makes entry 0 the first request of the first
  // pass.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& e : service->journal()) {
      if (e.path != "/register") out.push_back(e.method + " " + e.path);
    }
    return out;
  }

  std::unique_ptr<standins::management::ManagementService> service;
  std::shared_ptr<OVNYotHttpHelper> helper;
  std::shared_ptr<Delegate> delegate;
  std::shared_ptr<OVNYotCommandBroker> broker;
  std::string endpointId, password;
};

TEST_F(CommandBrokerTest, APolicyIsFetchedHandedOverAndAcknowledged) {
  delegate->acknowledge = false;
  runPass();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"policy ALC", "complete"}));
  EXPECT_EQ(delegate->policy, "<policy v='1'/>");
  EXPECT_EQ(paths(), (std::vector<std::string>{
                         "GET /commands/applications/ALC;APPSPROXY/endpoint/" + endpointId,
                         "GET /policy/application/ALC/p1"}))
      << "NO skips the acknowledgement";
  // The refused policy is still queued, so this pass delivers it a second time and then deletes
  // it.
  delegate->acknowledge = true;
  runPass();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"policy ALC", "complete"}));
  EXPECT_EQ(paths().back(), "DELETE /commands/endpoint/" + endpointId + "/policy-ALC-1");
  runPass();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"complete"})) << "acknowledged: gone";
}

TEST_F(CommandBrokerTest, CommandsRunInSequenceOrderWithFragmentsFlagsAndMigration) {
  // This also keeps the ordinary policy out of the events: the one "policy ALC" expected below
  // comes from the fragments.
  service->setPolicy("ALC", "");  // an empty policy is acknowledged without the delegate
  // The fragment list travels as text inside the command's body, hence the escaped markup.
  // Sequence 2 stands before 1 on purpose: joined by sequence, "one" and "-two" must give
  // "one-two".
  const std::string fragments =
      "&lt;policyFragments&gt;&lt;list&gt;&lt;appId&gt;ALC&lt;/appId&gt;"
      "&lt;fragment seq='2' id='f2'/&gt;&lt;fragment seq='1' id='f1'/&gt;&lt;/list&gt;"
      "&lt;/policyFragments&gt;";
  // Queued first but third in sequence. It leaves no event of its own; its effect is the flag
  // polling checked at the end.
  service->queueCommand(endpointId,
                        "<command><id>c3</id><seq>3</seq><appId>X</appId>"
                        "<body>orvane.mgt.flags.changed</body></command>");
  service->queueCommand(endpointId,
                        "<command><id>c1</id><seq>1</seq><appId>X</appId>"
                        "<body>run</body></command>");
  service->queueCommand(endpointId,
                        "<command><id>c2</id><seq>2</seq><appId>APPSPROXY</appId>"
                        "<body>" +
                            fragments + "</body></command>");
  service->queueCommand(endpointId,
                        "<command><id>c4</id><seq>4</seq><appId>X</appId><body>"
                        "orvane.mgt.yot.migrate &lt;server&gt;https://new.example"
                        "&lt;/server&gt;&lt;Token&gt;T9&lt;/Token&gt;</body></command>");
  service->setFragment("ALC", "f2", "-two");
  service->setFlags(endpointId, R"({"a": 1})");
  // f1 exists only here and f2 only at the service, so the counts of 0 and 1 requests below show
  // where each came from.
  delegate->storedFragments["f1"] = Data{'o', 'n', 'e'};
  runPass({"X"});
  EXPECT_EQ(delegate->events,
            (std::vector<std::string>{"action c1 run", "fragment f1 ALC one",
                                      "fragment f2 ALC -two", "fragment-list ALC 2", "policy ALC",
                                      "migrate https://new.example T9", "complete"}));
  EXPECT_EQ(delegate->policy, "one-two");
  const auto p = paths();
  EXPECT_EQ(std::count(p.begin(), p.end(), "GET /policy/fragment/application/ALC/f1"), 0);
  EXPECT_EQ(std::count(p.begin(), p.end(), "GET /policy/fragment/application/ALC/f2"), 1);
  EXPECT_TRUE(broker->flagPollingTriggered());

  // The next pass fetches the flags first.
  runPass({"X"});
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"flags 1", "complete"}));
  // `p.size()` is the number of requests before this pass, hence the index of its first one.
  EXPECT_EQ(paths().at(p.size()), "GET /flags/endpoint/" + endpointId);
}

TEST_F(CommandBrokerTest, AFlagsFetchAnswered404IsDoneAndThePassGoesOnToTheCommands) {
  standins::management::ScriptedAnswer gone;
  gone.path = "/flags/endpoint/" + endpointId;
  gone.status = 404;
  gone.times = -1;
  service->script(gone);
  broker->getFlags();
  runPass();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"policy ALC", "complete"}));
  // The 404 has to clear the wish for flags as well, or each later pass would begin with the same
  // fruitless request.
  EXPECT_FALSE(broker->flagPollingTriggered());
  const auto first = paths();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], "GET /flags/endpoint/" + endpointId);
  EXPECT_EQ(first[1], "GET /commands/applications/ALC;APPSPROXY/endpoint/" + endpointId);

  // The next pass does not ask for the flags again.
  runPass();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"complete"}));
  EXPECT_EQ(paths().at(first.size()),
            "GET /commands/applications/ALC;APPSPROXY/endpoint/" + endpointId);
}

TEST_F(CommandBrokerTest, ABodyOnAnAcknowledgementIsNotPutInFrontOfTheNextPolicy) {
  // Sequence 0 puts this command, and so its acknowledgement, ahead of the policy download.
  service->queueCommand(endpointId,
                        "<command><id>c0</id><seq>0</seq><appId>X</appId>"
                        "<body>run</body></command>");
  standins::management::ScriptedAnswer acknowledged;
  acknowledged.path = "/commands/endpoint/" + endpointId + "/c0";
  acknowledged.status = 200;
  // Were this body kept in the receive buffer, the policy would arrive as "acknowledged<policy
  // v='1'/>".
  acknowledged.body = "acknowledged";
  service->script(acknowledged);
  runPass();
  EXPECT_EQ(delegate->events,
            (std::vector<std::string>{"action c0 run", "policy ALC", "complete"}));
  EXPECT_EQ(delegate->policy, "<policy v='1'/>");
}

TEST_F(CommandBrokerTest, FailuresEndThePass) {
  standins::management::ScriptedAnswer failure;
  failure.path = "/policy/application/ALC/p1";
  failure.status = 500;
  service->script(failure);
  runPass();
  // The HTTP status becomes the error's code, and a 500 carries no wish to register again.
  EXPECT_EQ(delegate->events.back(), "fail-communication YotConnectionErrorDomain 500");

  // A 404 on a fragment acknowledges the command and goes on.
  service->queueCommand(endpointId,
                        "<command><id>c9</id><seq>9</seq><appId>APPSPROXY</appId><body>"
                        "&lt;policyFragments&gt;&lt;l&gt;&lt;appId&gt;ALC&lt;/appId&gt;"
                        "&lt;fragment seq='1' id='gone'/&gt;&lt;/l&gt;&lt;/policyFragments&gt;"
                        "</body></command>");
  delegate->acknowledge = true;
  runPass();
  EXPECT_EQ(delegate->events.back(), "complete");
  const auto p = paths();
  // Searched for anywhere in the journal, since the order of this request among the others is not
  // the point here.
  EXPECT_NE(std::find(p.begin(), p.end(), "DELETE /commands/endpoint/" + endpointId + "/c9"),
            p.end());

  // A forgotten endpoint is asked to register again.
  service->forget(endpointId);
  // The service no longer knows the id and answers 401, which the broker reports with the
  // re-registration flag set.
  runPass();
  EXPECT_EQ(delegate->events.back(), "fail-communication YotConnectionErrorDomain 401 rereg");
}

}  // namespace
