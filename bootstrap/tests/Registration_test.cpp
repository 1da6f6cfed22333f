/*
 * Follows an endpoint from collecting the computer's details, through registration, to its first
 * policy. The first test calls registrationStatus() directly with fake sources. RegistrationTest
 * builds real Registration objects over a real HTTP helper, with the computer, network and
 * configuration faked, and covers the cases that end before a request. RegistrationRoadTest adds a
 * management service shared by its tests, where the credentials from registerEndpoint() go on to
 * ALCPolicyManager. The fixture's fakes are shared pointers, so a test steers a run by changing
 * them before it calls makeRegistration().
 */
#include "bootstrap/Registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bootstrap/UpdatePolicyManager.h"
#include "bootstrap/tests/BootstrapFakes.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "platform/trust/Certificate.h"
#include "standins/ManagementService/ManagementService.h"

using platform::foundation::Value;

namespace {

// Gives fixed answers and records the overrides it was handed. It does not apply them, so the
// computer name stays "mac1" even with a ComputerNameOverride of "over".
struct FakeHelper : ComputerStatusHelping {
  // Both are empty until their call comes, so comparing them with overrides that have content also
  // proves that the call was made.
  std::optional<Value::Dictionary> fetchedWith, updatedWith;
  std::string lastUserAsked;
  std::string domainName() const override { return "CORP"; }
  bool isInDomain() const override { return true; }
  std::string computerName() const override { return "mac1"; }
  std::string computerDescription() const override { return "Mac One"; }
  std::string operatingSystem() const override { return "OSX"; }
  std::string fqdn() const override { return "mac1.corp.example"; }
  std::string processorArchitecture() const override { return "x86_64"; }
  void fetchComputerStatusWithOverrides(const std::optional<Value::Dictionary>& o) override {
    fetchedWith = o;
  }
  void updateComputerDetailsWithOverrides(const std::optional<Value::Dictionary>& o) override {
    updatedWith = o;
  }
  std::string buildLastLoggedOnUserString(const std::string& user, const std::string& computer,
                                          const std::string& domain,
                                          bool preferDomain) const override {
    // Without a user there is no prefix either: the result is "", not "CORP\" or "mac1\".
    if (user.empty()) return "";
    return (preferDomain ? domain : computer) + "\\" + user;
  }
};

// Calls the handler once, before startMonitoring() returns, so the caller has its answer without
// waiting. `monitoring` remains true unless the caller stops the monitoring it started.
struct FakeNetwork : NetworkStatusHelping {
  std::optional<std::string> primary;
  std::optional<Dictionary> interfaces;
  bool monitoring = false;
  void startMonitoring(Handler handler) override {
    monitoring = true;
    handler(primary, interfaces);
  }
  void stopMonitoring() override { monitoring = false; }
};

// The numbers and the text are separate sources: 14, 5 and 1 become the three version fields, and
// the text becomes osName as it stands.
struct FakeProcessInfo : ProcessInfoProviding {
  NSProcessInfo::OperatingSystemVersion operatingSystemVersion() const override {
    return {14, 5, 1};
  }
  std::string operatingSystemVersionString() const override { return "Version 14.5.1 (Build X)"; }
};

struct FakeSerial : MachineSerialNumberProviding {
  std::optional<std::string> serial;
  std::optional<std::string> machineSerialNumber() const override { return serial; }
};

// Builds one entry of the interface dictionary. The inet6 key is present even when no list is
// given, and then holds an empty array.
Value::Dictionary interface(const char* mac, Value::Array inet, Value::Array inet6 = {}) {
  return {
      {"mac", Value(mac)}, {"inet", Value(std::move(inet))}, {"inet6", Value(std::move(inet6))}};
}

TEST(RegistrationStatus, EveryFieldFromItsSource) {
  FakeConfiguration config;
  config.overrides = {{"ComputerNameOverride", Value("over")}};
  config.group = "Group A";
  config.preferDomain = true;
  FakeHelper helper;
  FakeNetwork network;
  network.primary = "eth0";
  // Each entry is a case for the MAC list. eth0's address has a space before and a newline after
  // it, which must be trimmed. wlan0 counts although it has no IP address. "lo" has no MAC, and
  // "odd" is no dictionary, so both are passed over without an error.
  network.interfaces = Value::Dictionary{
      {"eth0", Value(interface(" aa:bb:cc:dd:ee:ff\n", {Value("10.0.0.2"), Value("10.0.0.3")},
                               {Value("fe80::1")}))},
      {"wlan0", Value(interface("11:22:33:44:55:66", {}))},
      {"lo", Value(Value::Dictionary{{"inet", Value(Value::Array{Value("127.0.0.1")})}})},
      {"odd", Value("not an entry")}};
  FakeSerial serial;
  serial.serial = "SER1";
  UsernameProvider user([] { return std::optional<std::string>("alice"); });

  const auto status = OVNYotComputerStatusRegistration::registrationStatus(
      config, helper, network, FakeProcessInfo(), serial, user);
  EXPECT_EQ(helper.fetchedWith, config.overrides);
  EXPECT_EQ(helper.updatedWith, config.overrides);
  // registrationStatus() has to stop the monitoring before it returns.
  EXPECT_FALSE(network.monitoring);
  EXPECT_EQ(status.domainName, "CORP");
  EXPECT_TRUE(status.isInDomain);
  EXPECT_EQ(status.computerName, "mac1");
  EXPECT_EQ(status.computerDescription, "Mac One");
  EXPECT_EQ(status.operatingSystem, "OSX");
  EXPECT_EQ(status.ipv4, "10.0.0.2");
  EXPECT_EQ(status.ipv6, "fe80::1");
  // Sorted copy, so that the check does not depend on the order in which the interfaces are
  // visited.
  std::vector<std::string> macs = status.macAddresses;
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(macs, (std::vector<std::string>{"11:22:33:44:55:66", "aa:bb:cc:dd:ee:ff"}));
  EXPECT_EQ(status.fqdn, "mac1.corp.example");
  EXPECT_EQ(status.processorArchitecture, "x86_64");
  EXPECT_EQ(status.osMajorVersion, "14");
  EXPECT_EQ(status.osMinorVersion, "5");
  EXPECT_EQ(status.bugFixVersion, "1");
  EXPECT_EQ(status.osName, "Version 14.5.1 (Build X)");
  EXPECT_EQ(status.hardwareSerialNumber, "SER1");
  EXPECT_EQ(status.deviceGroup, "Group A");
  // preferDomain is set in this configuration, so the prefix is the domain. Otherwise the fake
  // would give mac1\alice.
  EXPECT_EQ(status.lastLoggedOnUser, "CORP\\alice");
  EXPECT_TRUE(status.computerStatus().has_value());

  // No primary interface, no serial, no device group, nobody at the console.
  FakeConfiguration plain;
  // The interfaces stay as they were, so eth0 still lists 10.0.0.2. Without a primary name no
  // entry is chosen for the IP addresses, while the MAC list, which takes in all interfaces, keeps
  // its two entries.
  network.primary.reset();
  serial.serial.reset();
  // macOS gives "loginwindow" as the console user while nobody is logged in. It must count as no
  // user, not as an account of that name.
  UsernameProvider nobody([] { return std::optional<std::string>("loginwindow"); });
  const auto bare = OVNYotComputerStatusRegistration::registrationStatus(
      plain, helper, network, FakeProcessInfo(), serial, nobody);
  EXPECT_EQ(bare.ipv4, "");
  EXPECT_EQ(bare.ipv6, "");
  EXPECT_EQ(bare.macAddresses.size(), 2u);
  EXPECT_EQ(bare.hardwareSerialNumber, "");
  EXPECT_EQ(bare.deviceGroup, "");
  EXPECT_EQ(bare.lastLoggedOnUser, "");
  // Without an IPv4 address the record is not complete for registration.
  EXPECT_FALSE(bare.computerStatus().has_value());
}

class RegistrationTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // Keeps the machine's own settings out of the test. System proxy settings are not followed and
    // the broker configuration has no proxy, so requests go straight to the server that the test
    // names.
    OVNURLSessionHandler::Options options;
    options.creationWait = 0;
    options.monitorQueue = false;
    options.followConfigurationDaemon = false;
    options.followSystemProxySettings = false;
    helper = OVNYotHttpHelper::create(OVNURLSessionHandler::create(options),
                                      OVNURLBrokerConfiguration::noProxyConfiguration());
    config = std::make_shared<FakeConfiguration>();
    preflight = std::make_shared<FakePreflight>();
    network = std::make_shared<FakeNetwork>();
    network->primary = "eth0";
    network->interfaces =
        Value::Dictionary{{"eth0", Value(interface("aa:bb:cc:dd:ee:ff", {Value("10.0.0.2")}))}};
  }

  // An installer bundle whose resources trust the test root.
  void makeInstallerBundle() {
    // The service's TLS certificate has to lead back to a root that the client trusts. The test
    // root is therefore stored in the bundle as DER bytes. The string is built from a pair of
    // iterators, so zero bytes in the certificate do not cut it short.
    const auto der = platform::trust::certificateDER(
        platform::codesign::testing::TestTLS::shared().root.certificate);
    tempRoot().writeFile("/App/Installer.app/Contents/Resources/certificates/root.der",
                         std::string(der.begin(), der.end()));
    // An empty dictionary: the list is there, but it revokes nothing.
    tempRoot().writeFile("/App/Installer.app/Contents/Resources/revocations.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    config->bundle = tempRoot().path("/App/Installer.app").string();
  }

  // Builds a new Registration over the fixture's present fakes. With the network from SetUp() the
  // computer status is complete, although there is no serial number and no user: neither is
  // required for registration. A test that wants an incomplete status resets network->primary.
  std::shared_ptr<Registration> makeRegistration() {
    Registration::StatusSources sources;
    sources.makeHelper = [] { return std::make_unique<FakeHelper>(); };
    sources.networkStatusHelper = network;
    sources.processInfo = std::make_shared<FakeProcessInfo>();
    sources.serialNoProviding = std::make_shared<FakeSerial>();
    sources.usernameProvider =
        std::make_shared<UsernameProvider>([] { return std::optional<std::string>(); });
    return Registration::make(preflight, config, nullptr, std::make_shared<BootstrapperUtilities>(),
                              nullptr, helper, sources);
  }

  std::shared_ptr<OVNYotHttpHelper> helper;
  std::shared_ptr<FakeConfiguration> config;
  std::shared_ptr<FakePreflight> preflight;
  std::shared_ptr<FakeNetwork> network;
};

TEST_F(RegistrationTest, TokenAndServerComeFromTheirSources) {
  using D = Value::Dictionary;
  // `configuration` and `cloud` are the two answers of the preflight checker, and `mgmtserver` is
  // the server from the command line. `expected` is the pair of token and server, or nothing when
  // either half is missing.
  struct Case {
    const char* name;
    std::optional<D> configuration, cloud;
    std::optional<std::string> mgmtserver;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"cloud configuration only", std::nullopt,
       D{{"RegistrationToken", Value("C")}, {"RegistrationServerURL", Value("https://cloud")}},
       std::nullopt, std::make_pair("C", "https://cloud")},
      {"preflight token and --mgmtserver win", D{{"RegistrationToken", Value("P")}},
       D{{"RegistrationToken", Value("C")}, {"RegistrationServerURL", Value("https://cloud")}},
       "https://given", std::make_pair("P", "https://given")},
      {"a token that is not text falls back", D{{"RegistrationToken", Value(5)}},
       D{{"RegistrationToken", Value("C")}}, "https://given", std::make_pair("C", "https://given")},
      {"no server", D{{"RegistrationToken", Value("P")}}, std::nullopt, std::nullopt, std::nullopt},
      {"no token", std::nullopt, D{{"RegistrationServerURL", Value("https://cloud")}}, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three inputs are set anew in every round, so nothing is carried over from the row
    // before.
    preflight->configuration = c.configuration;
    preflight->cloud = c.cloud;
    config->server = c.mgmtserver;
    EXPECT_EQ(makeRegistration()->getRegistrationDetails(), c.expected);
  }
}

TEST_F(RegistrationTest, RegistrationsThatCannotStartFailAtOnce) {
  // No token: an error without description, nothing pending.
  auto registration = makeRegistration();
  // ADD_FAILURE() is reached only when nothing was thrown. An exception of another type passes
  // this handler and fails the test as well.
  try {
    registration->registerEndpoint();
    ADD_FAILURE() << "registered";
  } catch (const RegistrationError& e) {
    EXPECT_FALSE(e.errorDescription().has_value());
  }
  EXPECT_FALSE(registration->registrationPending());

  // An incomplete computer status: no request at all.
  preflight->cloud = Value::Dictionary{{"RegistrationToken", Value("T1")},
                                       {"RegistrationServerURL", Value("https://127.0.0.1:1")}};
  // No primary interface means no IPv4 address, and without one computerStatus() is empty. Should
  // a request go out all the same, it would only reach port 1 of this machine.
  network->primary.reset();
  registration = makeRegistration();
  try {
    registration->registerEndpoint();
    ADD_FAILURE() << "registered";
  } catch (const RegistrationError& e) {
    EXPECT_EQ(e.errorDescription(),
              "Registration was not attempted. The computer status might be incomplete");
  }
  // Both are set although nothing was sent: the URL and token are stored before the computer
  // status is found to be incomplete.
  EXPECT_EQ(registration->registrationUrl(), "https://127.0.0.1:1");
  EXPECT_EQ(helper->regToken(), "T1");
}

TEST_F(RegistrationTest, OptionalCABundleMustBeRootOnlyAndSigned) {
  // Absent: nothing happens.
  auto registration = makeRegistration();
  EXPECT_NO_THROW(registration->loadOptionalCertificatesIfPresent());

  const auto bundle = tempRoot().makeDirectory(
      "/Library/Application Support/OrvaneYotCa.bundle/Contents/Resources/certificates");
  const std::string path =
      tempRoot().path("/Library/Application Support/OrvaneYotCa.bundle").string();
  // The signature is looked at only once the folder is root-owned and protected. A folder made by
  // another user does not get that far, so this part needs a test run as root.
  if (::geteuid() == 0) {
    // Root-owned and protected, but not signed by the maker.
    try {
      registration->loadOptionalCertificatesIfPresent();
      ADD_FAILURE() << "accepted";
    } catch (const RegistrationError& e) {
      EXPECT_EQ(e.errorDescription(),
                "Failed to validate signing of " + path + ", will not continue");
    }
  }
  // Writable by its group: refused before anything is read.
  ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
  try {
    registration->loadOptionalCertificatesIfPresent();
    ADD_FAILURE() << "accepted";
  } catch (const RegistrationError& e) {
    // The bundle is still unsigned, yet the message is now about its permissions, so that check
    // comes before the one on the signature.
    EXPECT_EQ(e.errorDescription(), path + " is insecure");
  }
  (void)bundle;
}

// The one token the service is set up with. Its text is distinctive, so a hit in the log search of
// the last test cannot be chance.
constexpr const char* kRoadToken = "RegTok-9c41f7e2";

// One management-service stand-in for the tests that talk to it (stopping one waits for the
// client's idle connections to time out).
class RegistrationRoadTest : public RegistrationTest {
 protected:
  // Runs once for the suite, so the journal and the registered endpoints carry over from test to
  // test. The tests have to compare counts with a starting value, or filter by their own endpoint.
  static void SetUpTestSuite() {
    standins::management::Options options;
    options.registrationTokens = {kRoadToken};
    options.policies = {
        {"ALC",
         "<policy><cloud_subscription Tag=\"STABLE\"/><server_names><tarn3><rux>rux.orvane.com"
         "</rux><content_servers><server>cdn.orvane.com</server></content_servers></tarn3>"
         "</server_names></policy>"}};
    // With 2, the first fetch brings no policy and the second does, which forces the policy
    // manager through one round of waiting.
    options.policyAfter = 2;  // offered from an endpoint's second command fetch on
    service_ = new standins::management::ManagementService(options);
    service_->start();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // Owned by the suite: created before its first test and deleted after its last. The tests only
  // borrow it.
  static standins::management::ManagementService* service_;
};

standins::management::ManagementService* RegistrationRoadTest::service_ = nullptr;

TEST_F(RegistrationRoadTest, AnEmptySuccessfulReplyEndsTheRegistrationWithAnError) {
  auto& service = *service_;
  const auto requestsBefore = service.journal().size();
  // A status of 200 with no body looks like success but brings neither endpoint ID nor password.
  // It must end in an error, and not leave the registration pending.
  standins::management::ScriptedAnswer empty;
  empty.path = "/register";
  empty.status = 200;
  service.script(empty);

  makeInstallerBundle();
  preflight->cloud = Value::Dictionary{{"RegistrationToken", Value(kRoadToken)},
                                       {"RegistrationServerURL", Value(service.baseURL())}};
  auto registration = makeRegistration();
  try {
    registration->registerEndpoint();
    ADD_FAILURE() << "registered";
  } catch (const RegistrationError& e) {
    EXPECT_FALSE(e.errorDescription().has_value());
  }
  EXPECT_FALSE(registration->registrationPending());
  // Exactly one request more: the empty reply is not followed by a second attempt.
  EXPECT_EQ(service.journal().size(), requestsBefore + 1);
}

TEST_F(RegistrationRoadTest, RegistersThenFetchesTokenAndPolicyFromTheManagementService) {
  auto& service = *service_;
  // In place before the registration starts, so that the search for secrets at the end covers the
  // whole road.
  platform::log::CaptureSink capture;

  makeInstallerBundle();
  preflight->cloud = Value::Dictionary{{"RegistrationToken", Value(kRoadToken)},
                                       {"RegistrationServerURL", Value(service.baseURL())}};
  auto registration = makeRegistration();
  const RegistrationResponse response = registration->registerEndpoint();
  EXPECT_FALSE(response.username.empty());
  EXPECT_FALSE(response.password.empty());
  EXPECT_EQ(response.yotServerUrl, service.baseURL());
  EXPECT_FALSE(registration->registrationPending());
  // A second completion finds nothing pending and changes nothing.
  auto handler = OVNYotRegistrationHandler::initWithDelegate(registration, helper);
  registration->registrationHandlerDidCompleteWithEndpointId(*handler, "other", "pw");

  // Takes the place of real waiting: the manager's pauses are recorded and cost no time. The
  // vector is declared before the manager, so it outlives the callback that refers to it.
  std::vector<std::chrono::nanoseconds> pauses;
  ALCPolicyManager::Options managerOptions;
  managerOptions.httpHelper = helper;
  managerOptions.pause = [&](std::chrono::nanoseconds d) { pauses.push_back(d); };
  auto manager = ALCPolicyManager::init(response.username, response.password, response.yotServerUrl,
                                        managerOptions);
  manager->fetchPrereqs();
  EXPECT_FALSE(manager->jwtToken().empty());
  EXPECT_EQ(manager->tenantId(), "tenant-1");
  EXPECT_FALSE(manager->deviceId().empty());
  // One pause between two fetches: the first finds no policy, the second gets it.
  EXPECT_EQ(pauses.size(), 1u);
  // Ends the test if the list is empty, since the next line reads its first element.
  ASSERT_EQ(manager->alcPolicy().subscriptions.size(), 1u);
  EXPECT_EQ(manager->alcPolicy().subscriptions[0].tag, "STABLE");

  // The policy command was not acknowledged: it stays with the service.
  for (const auto& entry : service.journal()) {
    // The endpoint's ID is part of the path of its own requests. A DELETE on such a path would be
    // the acknowledgement that removes the command.
    if (entry.path.find(response.username) != std::string::npos) {
      EXPECT_NE(entry.method, "DELETE") << entry.path;
    }
  }
  // No secret of the road reached a log line.
  for (const auto& message : capture.messages()) {
    // The password and the JWT were checked above to have content. That matters here, because an
    // empty string is found at position 0 of every message.
    for (const std::string& secret :
         {response.password, std::string(kRoadToken), manager->jwtToken()}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

}  // namespace
