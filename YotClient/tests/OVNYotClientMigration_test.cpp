// The facade's migration across two management-service stand-ins (same test authority), with the
// configuration daemon's stand-in and the broker daemon as real processes and the trigger on a
// fake clock; and the pass-through of the data feed and the command responses.

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "YotClient/OVNYotClient.h"
#include "YotClient/OVNYotMigrationEvent.h"
#include "YotClient/tests/FakeClock.h"
#include "YotClient/tests/ServiceProcess.h"
#include "YotClient/tests/YotBrokeredTest.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNXPCClientConnection.h"
#include "ipc/Timing.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "ipc/testing/BrokeredTest.h"
#include "platform/log/CaptureSink.h"

namespace {

using platform::foundation::Value;

// The owner: every notice as a line, the registration's credentials, the migration's identity.
struct Owner : OVNYotClientDelegate {
  std::mutex m;
  std::vector<std::string> lines;
  std::optional<std::pair<std::string, std::string>> credentials;
  std::map<std::string, std::string> migrated;
  std::string migratedServer;
  std::chrono::system_clock::time_point noticeAt;
  std::thread::id noticeThread;

  void add(const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return lines;
  }
  bool has(const std::string& line) {
    auto l = all();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  void registrationdidComplete(OVNYotClient&, const std::string& id, const std::string& pw,
                               bool) override {
    std::lock_guard lock(m);
    credentials = {id, pw};
  }
  void registrationdidFail(OVNYotClient&, std::uint64_t) override { add("registration failed"); }
  bool yotClientDidReceivePolicy(OVNYotClient&, const std::string&, const std::string&) override {
    return true;
  }
  bool yotClientDidReceiveFlags(OVNYotClient&, const Value::Dictionary&) override { return true; }
  bool yotClientDidReceiveAction(OVNYotClient&, const std::string&, const std::string&,
                                 const std::string&) override {
    add("action");
    return true;
  }
  void refreshAgentStatus() override { add("refresh status"); }
  void yotClientDidMigrateEndpointWithCredentials(OVNYotClient&,
                                                  const std::map<std::string, std::string>& c,
                                                  const std::string& token,
                                                  const std::string& server) override {
    {
      std::lock_guard lock(m);
      migrated = c;
      migratedServer = server;
      noticeAt = std::chrono::system_clock::now();
      noticeThread = std::this_thread::get_id();
    }
    add("migrated " + token);
  }
  void sendScheduledQueryDataDidComplete(OVNYotClient&, const std::string& id) override {
    add("complete " + id);
  }
  void sendScheduledQueryDataDidFail(OVNYotClient&, const std::string& id, bool del) override {
    add("fail " + id + (del ? " delete" : " keep"));
  }
  void sendDataWillBePostponed(OVNYotClient&, const std::string& id,
                               platform::foundation::Date until) override {
    add("postponed " + id + " " + std::to_string(static_cast<long>(until.timeIntervalSince1970())));
  }
  void purgeUploads(OVNYotClient&) override { add("purge uploads"); }
  void setNeedsBackoffFor(OVNYotClient&, double seconds) override {
    add("backoff " + std::to_string(static_cast<int>(seconds)));
  }
};

// The migration events a stand-in received: {type, errorMessage or "-", token} in order, with
// "errorMessage" required to come before "token".
std::vector<std::vector<std::string>> migrationEvents(ServiceProcess& service) {
  std::vector<std::vector<std::string>> out;
  for (const auto& e : service.getJSON("/events")) {
    if (e.value("appId", "") != OVNYotMigrationEvent::kAppId) continue;
    pugi::xml_document doc;
    const std::string body = e.value("body", "");
    if (!doc.load_string(body.c_str())) {
      out.push_back({"unreadable", body});
      continue;
    }
    auto event = doc.document_element();
    std::vector<std::string> children;
    for (auto child : event.children()) children.push_back(child.name());
    const bool ordered = children == std::vector<std::string>{"token"} ||
                         children == std::vector<std::string>{"errorMessage", "token"};
    out.push_back(
        {event.attribute("type").as_string(),
         event.child("errorMessage") ? event.child("errorMessage").text().as_string() : "-",
         event.child("token").text().as_string(), ordered ? "ordered" : "misordered"});
  }
  return out;
}

class MigrationTest : public YotBrokeredTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startBrokerAndSettingsDaemon());
    clock = std::make_shared<FakeClock>();
    owner = std::make_shared<Owner>();
    old = std::make_unique<ServiceProcess>(tempRoot());
    ASSERT_TRUE(old->ready());
  }
  void TearDown() override {
    // What the facade logged, for a failure's diagnosis.
    if (HasFailure() && capture) {
      for (const auto& r : capture->records()) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch())
                .count();
        std::cerr << ms % 1000000 << " [" << r.tid << "] " << r.category << ": " << r.message
                  << "\n";
      }
    }
    capture.reset();
    client.reset();
    ipc::setTiming({});
  }

  std::shared_ptr<OVNYotClient> makeClient(std::shared_ptr<OVNYotHttpHelper> helper) {
    OVNYotClient::Options options;
    options.clock = clock;
    options.helper = std::move(helper);
    options.offerTokenService = false;
    options.migrationNoticeDelay = kNoticeDelay;
    return OVNYotClient::initWithDelegate(owner, {tempRoot().path("/certificates").string()},
                                          tempRoot().path("/revoked.pem").string(), options);
  }

  // The facade registered with the old server through its own road, started, polling commands of
  // "APPSPROXY".
  void registerAndStart() {
    client = makeClient(old->helper);
    client->setThePolicyPollingInterval(30);
    client->registerAppIds(std::vector<std::string>{OVNYotMigrationEvent::kAppId});
    auto status = std::make_shared<OVNYotComputerStatus>(testComputerStatus());
    status->products = {"stale"};
    client->registerWithServer(old->base, "", "T1", status);
    ASSERT_TRUE(runMainUntil([&] {
      std::lock_guard lock(owner->m);
      return owner->credentials.has_value();
    }));
    endpointId = owner->credentials->first;
    client->setEndpointId(endpointId, owner->credentials->second);
    ASSERT_TRUE(client->registered());
  }

  // The cycle's last step is done and the facade idle.
  bool cycleEnded() {
    return capture->contains("yot : Status complete, setting to Idle") &&
           client->phase() == OVNYotPhaseIdle;
  }
  std::size_t count(const std::string& message) {
    const auto m = capture->messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
  }

  // The first record of the category with the message.
  std::optional<platform::log::Record> logged(const std::string& category,
                                              const std::string& message) {
    for (const auto& r : capture->records()) {
      if (r.category == category && r.message == message) return r;
    }
    return std::nullopt;
  }

  // A command of "APPSPROXY" for the endpoint on the old server (runs in sequence order).
  void queueCommand(const std::string& id, int seq, const std::string& body) {
    ASSERT_EQ(old->post("/commands/" + endpointId,
                        "<command><id>" + id + "</id><seq>" + std::to_string(seq) +
                            "</seq><appId>APPSPROXY</appId><body>" + body + "</body></command>"),
              204);
  }
  // The migration command, first in its run.
  void queueMigration(const std::string& server, const std::string& token) {
    queueCommand("m1", 1,
                 "orvane.mgt.yot.migrate &lt;server&gt;" + server + "&lt;/server&gt;&lt;token&gt;" +
                     token + "&lt;/token&gt;");
  }

  static constexpr double kNoticeDelay = 0.5;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Owner> owner;
  std::unique_ptr<ServiceProcess> old;
  std::shared_ptr<OVNYotClient> client;
  std::string endpointId;
  std::unique_ptr<platform::log::CaptureSink> capture =
      std::make_unique<platform::log::CaptureSink>();
};

TEST_F(MigrationTest, SuccessSuspendsPollingUntilTheOwnerFinishes) {
  ServiceProcess target(tempRoot(), {"--migration-token", "MIG-1"});
  ASSERT_TRUE(target.ready());
  {
    // The products the new server hears of come from the update settings.
    auto update = ZelGlobalSettingsClient::updateSettingsClientWithDelegate(nullptr);
    update->setObject(Value(Value::Array{Value("SAV"), Value("FW")}), "Products", std::nullopt);
  }
  registerAndStart();
  // A first cycle runs whole; the trigger ticks from its report on.
  ASSERT_TRUE(client->startUp());
  // Idle as well: the tick below must find the cycle ended, not still at its last phase (the
  // worker may run on a handler's thread), or it starts no new one and nothing ticks again.
  ASSERT_TRUE(runMainUntil([&] {
    return capture->contains("yot : Scheduling trigger during Polling phase for 30 seconds") &&
           cycleEnded();
  }));
  queueMigration(target.base, "MIG-1");
  clock->advance(31);

  ASSERT_TRUE(runMainUntil([&] { return owner->has("migrated MIG-1"); }));
  EXPECT_EQ(client->phase(), OVNYotPhaseMigrating);
  EXPECT_TRUE(client->isEndpointMigrating());
  EXPECT_EQ(client->flagsLastFetched().timeIntervalSince1970(), 0);
  // The owner's notice comes on the main thread, the delay after the migration began.
  EXPECT_EQ(owner->noticeThread, std::this_thread::get_id());
  const auto succeeded = logged("migration", "Endpoint migration succeeded");
  ASSERT_TRUE(succeeded);
  EXPECT_GE(owner->noticeAt - succeeded->time, std::chrono::duration<double>(kNoticeDelay));
  EXPECT_EQ(owner->all(), (std::vector<std::string>{"refresh status", "migrated MIG-1"}));

  // The new server registered the endpoint from the computer status with the current products,
  // asked with the migration token.
  const auto migrated = target.getJSON("/v2/migrated");
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(owner->migrated.at("endpoint_id"), migrated[0].get<std::string>());
  EXPECT_EQ(owner->migrated.at("device_id"), "device-" + migrated[0].get<std::string>());
  EXPECT_EQ(owner->migratedServer, target.base);
  const std::string status = target.getJSON("/v2/migration-statuses")[0];
  EXPECT_NE(status.find("<product>SAV</product><product>FW</product>"), std::string::npos);
  EXPECT_EQ(status.find("stale"), std::string::npos);
  bool bearer = false;
  for (const auto& e : target.getJSON("/journal")) {
    if (e.value("path", "") == "/v2/migrate") {
      bearer = e["headers"].value("Authorization", "") == "Bearer MIG-1";
    }
  }
  EXPECT_TRUE(bearer);

  // The old server hears of the success.
  ASSERT_TRUE(runMainUntil([&] { return !migrationEvents(*old).empty(); }));
  EXPECT_EQ(migrationEvents(*old),
            (std::vector<std::vector<std::string>>{
                {OVNYotMigrationEvent::kSucceededType, "-", "MIG-1", "ordered"}}));

  // Trigger firings while migrating are logged and change nothing.
  const auto before = old->requests().size();
  capture->clear();
  clock->advance(120);  // the ticks run the worker here, on this thread
  EXPECT_TRUE(capture->contains("Trigger worker suspended. Endpoint is migrating"));
  EXPECT_EQ(client->phase(), OVNYotPhaseMigrating);
  EXPECT_EQ(old->requests().size(), before);

  // The owner moves the facade to the new server and resumes: the cycle polls there.
  client->purgeDataForMigration();
  EXPECT_FALSE(client->jwtToken());
  client->setTheServerUrl(target.base);
  client->setEndpointId(owner->migrated.at("endpoint_id"), owner->migrated.at("password"));
  client->yotAgentDidFinishMigrating();
  EXPECT_FALSE(client->isEndpointMigrating());
  const std::string commandsOfTheNewEndpoint = "/endpoint/" + owner->migrated.at("endpoint_id");
  ASSERT_TRUE(runMainUntil([&] {
    for (const auto& r : target.requests()) {
      if (r.rfind("GET /commands/applications/", 0) == 0 && r.ends_with(commandsOfTheNewEndpoint)) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(old->requests().size(), before);

  // With the new identity's token, the version 2 uploads go to the new server as its device.
  ASSERT_TRUE(runMainUntil([&] { return client->jwtToken() && client->deviceId(); }));
  const std::string device = "device-" + owner->migrated.at("endpoint_id");
  EXPECT_EQ(client->deviceId(), device);
  EXPECT_TRUE(client->postCommandResponse(R"({"answer":"ok"})", "corr-1", "APPSPROXY"));
  client->sendScheduledQueryResultsWithData({{'r', 'o', 'w'}}, {"f1"});
  ASSERT_TRUE(runMainUntil([&] { return target.getJSON("/v2/uploads").size() == 2; }));
  ASSERT_TRUE(runMainUntil([&] { return owner->has("complete f1"); }));
  std::set<std::string> uploads;
  for (const auto& u : target.getJSON("/v2/uploads")) {
    uploads.insert(u.value("kind", "") + " " + u.value("device", "") + " " +
                   u.value("correlationId", ""));
  }
  EXPECT_EQ(uploads,
            (std::set<std::string>{"data_feed " + device + " ", "response " + device + " corr-1"}));
}

TEST_F(MigrationTest, AWrongTokenReportsTheFailureAndTheCycleGoesOn) {
  ServiceProcess target(tempRoot(), {"--migration-token", "MIG-1"});
  ASSERT_TRUE(target.ready());
  registerAndStart();

  // The failure arrives while the command run goes on or after it ended, as the replies come:
  // either way the failure event goes out with one event step, and the cycle ends idle.
  queueMigration(target.base, "WRONG-1");
  ASSERT_TRUE(client->startUp());
  ASSERT_TRUE(runMainUntil([&] { return cycleEnded(); }));
  EXPECT_EQ(
      migrationEvents(*old),
      (std::vector<std::vector<std::string>>{
          {OVNYotMigrationEvent::kFailedType, kMigrationNoDataFailure, "WRONG-1", "ordered"}}));
  EXPECT_EQ(count("yot : Commands done, starting Events"), 1u);
  EXPECT_FALSE(client->isEndpointMigrating());
  const auto failed = logged("migration", "Endpoint migration failed with error: <private>");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, platform::log::Level::Error);
  EXPECT_EQ(owner->all(), std::vector<std::string>{"refresh status"});

  // With the new server's answer held back, the failure arrives after the run ended and the
  // cycle was suspended: it resumes the cycle.
  capture->clear();
  ASSERT_EQ(target.post("/v2/hold-migrations"), 204);
  queueCommand("m3", 3,
               "orvane.mgt.yot.migrate &lt;server&gt;" + target.base +
                   "&lt;/server&gt;&lt;token&gt;WRONG-2&lt;/token&gt;");
  clock->advance(31);
  ASSERT_TRUE(runMainUntil(
      [&] { return capture->contains("Trigger worker suspended. Endpoint is migrating"); }));
  EXPECT_EQ(target.getText("/v2/held-migrations/1"), "true");
  EXPECT_EQ(client->phase(), OVNYotPhaseMigrating);
  ASSERT_EQ(target.post("/v2/release-migrations"), 204);
  ASSERT_TRUE(runMainUntil([&] { return cycleEnded(); }));
  EXPECT_EQ(migrationEvents(*old).back(),
            (std::vector<std::string>{OVNYotMigrationEvent::kFailedType, kMigrationNoDataFailure,
                                      "WRONG-2", "ordered"}));
  EXPECT_EQ(count("yot : Commands done, starting Events"), 1u);
  EXPECT_TRUE(target.getJSON("/v2/migrated").empty());
  EXPECT_FALSE(owner->has("migrated WRONG-1") || owner->has("migrated WRONG-2"));
}

TEST_F(MigrationTest, AMigrationToPlainHttpFailsOnceWithinTheCommandRun) {
  registerAndStart();
  queueMigration("http://127.0.0.1:1", "MIG-1");
  ASSERT_TRUE(client->startUp());
  ASSERT_TRUE(runMainUntil([&] { return cycleEnded(); }));
  EXPECT_EQ(migrationEvents(*old),
            (std::vector<std::vector<std::string>>{
                {OVNYotMigrationEvent::kFailedType, kMigrationNoDataFailure, "MIG-1", "ordered"}}));
  // One event step: the command run's end carries the cycle on.
  EXPECT_EQ(count("yot : Commands done, starting Events"), 1u);
  const auto r = old->requests();
  EXPECT_EQ(std::count(r.begin(), r.end(), "POST /events/endpoint/" + endpointId), 1);
  EXPECT_EQ(client->phase(), OVNYotPhaseIdle);
}

TEST_F(MigrationTest, PassThroughBeforeRegistrationAndTheDataFeedCallbacks) {
  client = makeClient(old->helper);
  // No token: every file id fails at once, kept.
  client->sendScheduledQueryResultsWithData({{'a'}, {'b'}, {'c'}}, {"f1", "f2", "f3"});
  EXPECT_EQ(owner->all(),
            (std::vector<std::string>{"fail f1 keep", "fail f2 keep", "fail f3 keep"}));
  EXPECT_FALSE(client->postCommandResponse("{}", "corr-1", "APP"));
  EXPECT_FALSE(client->needsReregistering());

  // The handlers' callbacks reach the owner with the facade; only a re-registration answer
  // touches the facade, and none moves the cycle.
  {
    std::lock_guard lock(owner->m);
    owner->lines.clear();
  }
  client->sendDataDidCompleteWithFileId("f4");
  client->sendDataDidFailWithFileId("f5", true, false);
  client->sendDataWillBePostponedWithFileId(
      "f6", platform::foundation::Date::dateWithTimeIntervalSince1970(1234));
  client->purgeUploads();
  client->setNeedsBackoffFor(42);
  EXPECT_FALSE(client->needsReregistering());
  client->sendDataDidFailWithFileId("f7", false, true);
  EXPECT_TRUE(client->needsReregistering());
  EXPECT_EQ(owner->all(),
            (std::vector<std::string>{"complete f4", "fail f5 delete", "postponed f6 1234",
                                      "purge uploads", "backoff 42", "fail f7 keep"}));
  auto other = makeClient(old->helper);
  other->commandResponseDidFailWithNeedsReregistration(false);
  EXPECT_FALSE(other->needsReregistering());
  other->commandResponseDidFailWithNeedsReregistration(true);
  EXPECT_TRUE(other->needsReregistering());
  EXPECT_EQ(client->phase(), OVNYotPhaseIdle);
}

TEST_F(MigrationTest, AnUnregisteredFacadeFailsTheMigrationAndPostsNoEvent) {
  // No computer status, no server, no token: the command is answered, the migration fails at
  // once, and the failure event is dropped since the facade is not registered.
  client = makeClient(old->helper);
  EXPECT_TRUE(client->commandHandlerDidReceiveMigrationRequestWithConclaveURL(
      *client->commandHandler(), std::nullopt, std::nullopt));
  EXPECT_FALSE(client->isEndpointMigrating());
  EXPECT_TRUE(logged("yot", kMigrationStatusFailure));
  EXPECT_TRUE(capture->contains(
      "events : Registration incomplete, cannot post event for appId: APPSPROXY"));
  EXPECT_EQ(owner->all(), std::vector<std::string>{"refresh status"});
}

}  // namespace
