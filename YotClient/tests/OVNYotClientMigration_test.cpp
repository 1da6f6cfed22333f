// The facade's migration across two management-service stand-ins (same test authority), with the
// configuration daemon's stand-in and the broker daemon as real processes and the trigger on a
// fake clock; and the pass-through of the data feed and the command responses.

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>
#include <mutex>
#include <thread>

#include "YotClient/OVNYotClient.h"
#include "YotClient/OVNYotMigrationEvent.h"
#include "YotClient/tests/FakeClock.h"
#include "YotClient/tests/ServiceProcess.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNXPCClientConnection.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "ipc/tests/BrokeredTest.h"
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
  std::chrono::steady_clock::time_point refreshedAt, noticeAt;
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
    return true;
  }
  void refreshAgentStatus() override {
    refreshedAt = std::chrono::steady_clock::now();
    add("refresh status");
  }
  void yotClientDidMigrateEndpointWithCredentials(OVNYotClient&,
                                                  const std::map<std::string, std::string>& c,
                                                  const std::string& token,
                                                  const std::string& server) override {
    {
      std::lock_guard lock(m);
      migrated = c;
      migratedServer = server;
      noticeAt = std::chrono::steady_clock::now();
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

class MigrationTest : public BrokeredTest {
 protected:
  void SetUp() override {
    BrokeredTest::SetUp();
    OVNXPCClientConnection::setDefaultRetryDelay(std::chrono::milliseconds(200));
    broker = startBroker();
    NotificationWaiter started(
        OVNConfigServiceDomainForType(OVNConfigServiceTypeYot)->startUpNotificationName);
    configD = startPeer({"--notification-map-wait", "20"}, ORVANE_CONFIGD);
    ASSERT_TRUE(started.waitFor(1)) << "OrvaneConfigD did not start";
    clock = std::make_shared<FakeClock>();
    owner = std::make_shared<Owner>();
    old = std::make_unique<ServiceProcess>(tempRoot());
    ASSERT_TRUE(old->ready());
  }
  void TearDown() override {
    client.reset();
    OVNXPCClientConnection::setDefaultRetryDelay(OVNXPCClientConnection::kDefaultRetryDelay);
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
    auto status = std::make_shared<OVNYotComputerStatus>();
    status->domainName = "WORKGROUP";
    status->computerName = status->computerDescription = "mac1";
    status->operatingSystem = "OSX";
    status->ipv4 = "10.0.0.2";
    status->fqdn = "mac1.example.com";
    status->processorArchitecture = "x86_64";
    status->osMajorVersion = "13";
    status->osMinorVersion = "1";
    status->bugFixVersion = "0";
    status->osName = "macOS";
    status->macAddresses = {"00:11:22:33:44:55"};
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

  // A migration command for the endpoint on the old server.
  void queueMigration(const std::string& server, const std::string& token) {
    ASSERT_EQ(old->post("/commands/" + endpointId,
                        "<command><id>m1</id><seq>1</seq><appId>APPSPROXY</appId><body>"
                        "orvane.mgt.yot.migrate &lt;server&gt;" +
                            server + "&lt;/server&gt;&lt;token&gt;" + token +
                            "&lt;/token&gt;</body></command>"),
              204);
  }

  static constexpr double kNoticeDelay = 0.5;
  std::unique_ptr<PeerProcess> broker, configD;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Owner> owner;
  std::unique_ptr<ServiceProcess> old;
  std::shared_ptr<OVNYotClient> client;
  std::string endpointId;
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
  queueMigration(target.base, "MIG-1");
  platform::log::CaptureSink capture;
  ASSERT_TRUE(client->startUp());

  ASSERT_TRUE(runMainUntil([&] { return owner->has("migrated MIG-1"); }));
  EXPECT_EQ(client->phase(), OVNYotPhaseMigrating);
  EXPECT_TRUE(client->isEndpointMigrating());
  EXPECT_EQ(client->flagsLastFetched().timeIntervalSince1970(), 0);
  // The owner's notice comes on the main thread, the delay after the migration began.
  EXPECT_EQ(owner->noticeThread, std::this_thread::get_id());
  EXPECT_GE(owner->noticeAt - owner->refreshedAt, std::chrono::duration<double>(kNoticeDelay));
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
  capture.clear();
  clock->advance(120);
  runMainUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_TRUE(capture.contains("Trigger worker suspended. Endpoint is migrating"));
  EXPECT_EQ(client->phase(), OVNYotPhaseMigrating);
  EXPECT_EQ(old->requests().size(), before);

  // The owner moves the facade to the new server and resumes: the cycle polls there.
  client->purgeDataForMigration();
  EXPECT_FALSE(client->jwtToken());
  client->setTheServerUrl(target.base);
  client->setEndpointId(owner->migrated.at("endpoint_id"), owner->migrated.at("password"));
  client->yotAgentDidFinishMigrating();
  EXPECT_FALSE(client->isEndpointMigrating());
  const std::string commands =
      "GET /commands/applications/APPSPROXY/endpoint/" + owner->migrated.at("endpoint_id");
  ASSERT_TRUE(runMainUntil([&] {
    auto r = target.requests();
    return std::find(r.begin(), r.end(), commands) != r.end();
  }));
  EXPECT_EQ(old->requests().size(), before);
}

TEST_F(MigrationTest, AWrongTokenReportsTheFailureAndTheCycleGoesOn) {
  ServiceProcess target(tempRoot(), {"--migration-token", "MIG-1"});
  ASSERT_TRUE(target.ready());
  registerAndStart();
  queueMigration(target.base, "WRONG");
  platform::log::CaptureSink capture;
  ASSERT_TRUE(client->startUp());

  // The failure event goes out with the same cycle's event upload, and the cycle ends idle.
  ASSERT_TRUE(runMainUntil([&] { return !migrationEvents(*old).empty(); }));
  EXPECT_EQ(migrationEvents(*old),
            (std::vector<std::vector<std::string>>{
                {OVNYotMigrationEvent::kFailedType, kMigrationNoDataFailure, "WRONG", "ordered"}}));
  ASSERT_TRUE(
      runMainUntil([&] { return capture.contains("yot : Status complete, setting to Idle"); }));
  EXPECT_FALSE(client->isEndpointMigrating());
  EXPECT_EQ(client->phase(), OVNYotPhaseIdle);
  EXPECT_TRUE(
      capture.contains("Endpoint migration failed with error: "
                       "Error: No response data available"));
  EXPECT_TRUE(target.getJSON("/v2/migrated").empty());
  EXPECT_EQ(owner->all(), std::vector<std::string>{"refresh status"});
}

TEST_F(MigrationTest, AMigrationToPlainHttpFailsOnceWithinTheCommandRun) {
  registerAndStart();
  queueMigration("http://127.0.0.1:1", "MIG-1");
  platform::log::CaptureSink capture;
  ASSERT_TRUE(client->startUp());
  ASSERT_TRUE(
      runMainUntil([&] { return capture.contains("yot : Status complete, setting to Idle"); }));
  EXPECT_EQ(migrationEvents(*old),
            (std::vector<std::vector<std::string>>{
                {OVNYotMigrationEvent::kFailedType, kMigrationNoDataFailure, "MIG-1", "ordered"}}));
  // One event upload: the command run's end carries the cycle on.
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

}  // namespace
