#include "Shared/OVNBootstrapPreflight.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "Shared/OVNFilePermissionsChecker.h"
#include "platform/foundation/PropertyList.h"
#include "platform/log/CaptureSink.h"
#include "platform/sys/Paths.h"
#include "platform/sys/SystemInfo.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;
using Strings = std::vector<std::string>;

constexpr const char* kBundle = "/Applications/Orvane Installer.app";
// The configuration lies next to the bundle, in a folder named after it with " Components" added.
// The first test checks that cloudConfigPath() arrives at this path from the bundle alone.
constexpr const char* kCloudConfig =
    "/Applications/Orvane Installer Components/OrvaneCloudConfig.plist";
// The full form of the management address. A bare host given to --mgmtserver is expected to grow
// into this string, and serverIsValid() accepts it as it stands.
constexpr const char* kServer = "https://mgmt.example.test/orvane/management/ep";

// Host lookup for the argument parser: a name ending in .example.test gets one fixed address,
// another name gets an empty list. Relay lookups in the preflight use a separate table, set in the
// fixture.
std::vector<std::string> resolver(const std::string& host) {
  return host.ends_with(".example.test") ? Strings{"192.0.2.1"} : Strings{};
}

// Callers pass only the options. Whatever the parser prints is captured and dropped, to keep it
// out of the test output. GoogleTest permits one stdout capture at a time, so the two capture
// calls must stay paired around the parse.
std::shared_ptr<OVNBootstrapConfiguration> commandLine(Strings words) {
  // Word zero is the program path, as in argv, so the options start at index one.
  words.insert(words.begin(), "/x/Orvane Installer");
  ::testing::internal::CaptureStdout();
  auto config = OVNBootstrapConfiguration::configurationForArguments(words, false, resolver);
  ::testing::internal::GetCapturedStdout();
  return config;
}

// Splits at commas without trimming, so that tests need not depend on feature order. "CORE,AV"
// gives CORE from 0 to 4, then AV from 5 to the end. An empty text gives an empty set, and
// repeated names collapse into one.
std::set<std::string> featureSet(const std::string& text) {
  std::set<std::string> set;
  std::size_t start = 0;
  // The condition only guards against empty input, as text does not change in the loop. The exit
  // is the break after the last piece.
  while (!text.empty()) {
    auto end = text.find(',', start);
    set.insert(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return set;
}

// The deployment request, answering from a table.
class FakeDeployment : public OVNDeploymentRequesting {
 public:
  // Replies before returning, so a test can check the outcome straight after the call that
  // triggered it. Answer and error are both handed over as they stand, which is why a test going
  // from failure to success has to reset the error.
  void sendDeploymentRequest(const Dictionary& config, const std::string& bundlePath,
                             const Reply& reply) override {
    ++requests;
    sent = config;
    sentBundle = bundlePath;
    reply(answer, error);
  }

  // Counts over every preflight that shares this object, which lets a test prove that a step made
  // no request or did not repeat one.
  int requests = 0;
  // Holds the configuration of the latest request only; the next one overwrites it.
  Dictionary sent;
  std::string sentBundle;
  std::optional<Dictionary> answer;
  std::optional<std::string> error;
};

class PreflightTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    tempRoot().makeDirectory(std::string(kBundle) + "/Contents/Resources");
    // The notifier is a static setting, so it outlives the fixture object. An empty function
    // stands in during the test, and TearDown puts null back so that the next test does not
    // inherit it.
    OVNFilePermissionsChecker::setNotifierForTesting([](const std::string&) {});
  }
  void TearDown() override { OVNFilePermissionsChecker::setNotifierForTesting(nullptr); }

  // Creates the parent folders first, so a test can name a path in an otherwise empty root. A
  // failed ASSERT_TRUE leaves just this helper: the test is marked failed but carries on.
  void writePlist(const std::string& productPath, const Dictionary& contents) {
    std::filesystem::create_directories(tempRoot().path(productPath).parent_path());
    ASSERT_TRUE(
        platform::foundation::writePropertyListFile(Value(contents), tempRoot().path(productPath),
                                                    platform::foundation::PropertyListFormat::XML));
  }

  // The default command line is parsed anew on each call, so two preflights do not share one.
  // Tests that rewrite the cloud configuration build a new preflight afterwards to read it.
  // Services can stay null where no deployment request is expected.
  std::shared_ptr<OVNBootstrapPreflight> preflight(
      std::shared_ptr<OVNBootstrapConfiguration> cl = commandLine({}),
      std::shared_ptr<OVNDeploymentRequesting> services = nullptr) {
    auto p = OVNBootstrapPreflight::initWithMainBundle(
        platform::foundation::Bundle::bundleWithPath(tempRoot().path(kBundle)), std::move(cl),
        std::move(services));
    // Relays resolve from a table, and this machine is 192.0.2.1: no test asks DNS.
    p->setRemoteServerHelper(std::make_shared<OVNRemoteServerHelper>(
        [](const std::string& host) -> std::optional<std::string> {
          if (host == "relay-near.example.test") return "192.0.2.7";
          if (host == "relay-far.example.test") return "198.51.100.7";
          // Hosts outside the table have no address, which is how a test makes a relay
          // unreachable.
          return std::nullopt;
        },
        "192.0.2.1"));
    return p;
  }
};

TEST_F(PreflightTest, CloudConfigurationWithTheCommandLineOverlay) {
  // No file: an empty dictionary, overlaid as usual.
  auto p = preflight(commandLine({"--customertoken", "tok"}));
  EXPECT_EQ(p->cloudConfigPath(), tempRoot().path(kCloudConfig).string());
  // A missing file still gives a dictionary, so the token from the command line has somewhere to
  // go. The unreadable file at the end of this test gives none.
  EXPECT_EQ(p->cloudConfig(), (Dictionary{{"CustomerToken", "tok"}}));

  writePlist(kCloudConfig, Dictionary{{"CustomerToken", "file-token"},
                                      {"Products", "antivirus"},
                                      {"PrimaryServerProxyURL", "file-proxy"},
                                      {"PrimaryServerProxyUserName", "file-user"},
                                      {"PrimaryServerProxyPassword", "file-secret"},
                                      {"RUXUseHttps", true}});
  // An invalid command line leaves the file's values alone.
  p = preflight(commandLine({"--customertoken", "a/b", "--products", "xdr"}));
  // The product xdr is accepted in the next command line, so its absence here shows that one bad
  // value holds back the other options too.
  EXPECT_EQ((*p->cloudConfig())["CustomerToken"].stringValue(), "file-token");
  EXPECT_EQ((*p->cloudConfig())["Products"].stringValue(), "antivirus");

  auto cl = commandLine({"--mgmtserver",
                         "mgmt.example.test",
                         "--products",
                         "antivirus",
                         "xdr",
                         "--customertoken",
                         "cl-token",
                         "--registrationtoken",
                         "cl-reg",
                         "--messagerelays",
                         "relay.example.test:8190",
                         "--proxyaddress",
                         "proxy.example.test",
                         "--proxyport",
                         "3128",
                         "--devicegroup",
                         "Sales",
                         "--computernameoverride",
                         "Mac 1",
                         "--ruxUrl",
                         "https://rux",
                         "--cdnUrl",
                         "https://cdn",
                         "--ruxUseHttpOnly"});
  // Stops here on a parse failure, since an invalid command line would not be overlaid and the
  // comparison below would only mislead.
  ASSERT_TRUE(cl->isValid());
  cl->setProxyUserName("cl-user");  // a user name without a password: the file's pair stays
  p = preflight(cl);
  // Compares the whole dictionary, so an unexpected key fails as well. Several values change form
  // on the way: the bare host becomes the full address, the two products join as "antivirus,xdr",
  // the port text "3128" becomes a number, and --ruxUseHttpOnly turns the file's RUXUseHttps from
  // true to false.
  const Dictionary expected{
      {"CustomerToken", "cl-token"},
      {"Products", "antivirus,xdr"},
      {"PrimaryServerProxyURL", "proxy.example.test"},
      {"PrimaryServerProxyUserName", "file-user"},
      {"PrimaryServerProxyPassword", "file-secret"},
      {"RUXUseHttps", false},
      {"RegistrationServerURL", kServer},
      {"RegistrationToken", "cl-reg"},
      {"MessageRelayLocations", Array{"relay.example.test:8190"}},
      {"PrimaryServerProxyPort", 3128},
      {"DeviceGroup", "Sales"},
      {"OverridableComputerDetails", Dictionary{{"ComputerNameOverride", "Mac 1"}}},
      {"RUXLocation", "https://rux"},
      {"CDNLocation", "https://cdn"},
  };
  EXPECT_EQ(p->cloudConfig(), expected);

  // Without a bundle there is no file beside it.
  auto noBundle = OVNBootstrapPreflight::initWithMainBundle(std::nullopt, commandLine({}));
  EXPECT_EQ(noBundle->cloudConfigPath(), "");
  // No bundle counts as an empty configuration, not as an absent one.
  EXPECT_EQ(noBundle->cloudConfig(), Dictionary{});

  // An unreadable file: no configuration at all.
  tempRoot().writeFile(kCloudConfig, "not a property list");
  p = preflight(commandLine({"--customertoken", "tok"}));
  // The valid token on the command line does not rescue the result: without a readable base there
  // is nothing to overlay.
  EXPECT_EQ(p->cloudConfig(), std::nullopt);
  EXPECT_TRUE(p->isCloudConfigFileMissing());
}

TEST_F(PreflightTest, AssignedProductsAndFeatures) {
  // Each product sets one bit and the bits add up: 5 is 4 + 1, 34 is 32 + 2, and "all" fills the
  // lowest six for 63. Spaces around names are ignored and unknown names add nothing. Adding
  // kinfold to "all" gives 64, not 127, so it displaces the others.
  const std::vector<std::pair<const char*, std::int64_t>> rows = {
      {"antivirus , parapet", 5},    {"all", 63},    {"kinfold", 64},
      {"all,kinfold", 64},           {"unknown", 0}, {" ", 0},
      {"deviceEncryption,ztna", 34},
  };
  for (const auto& [products, bits] : rows) {
    // Names the row in a failure message, since all rows share the same check.
    SCOPED_TRACE(products);
    writePlist(kCloudConfig, Dictionary{{"Products", products}});
    EXPECT_EQ(preflight()->assignedProducts(), bits);
  }
  // A number where text belongs counts as no products. ProductType is a separate key, so it still
  // yields its type.
  writePlist(kCloudConfig, Dictionary{{"Products", 5}, {"ProductType", "kinfold"}});
  EXPECT_EQ(preflight()->assignedProducts(), 0);
  EXPECT_EQ(preflight()->determineProductType(), 1);
  EXPECT_EQ(OVNBootstrapPreflight::productTypeFromString(std::nullopt), 0);

  // One product brings several features, including ones that other products bring too.
  EXPECT_EQ(featureSet(OVNBootstrapPreflight::productsToFeaturesString(Array{"DEVICE_ENCRYPTION"})),
            (std::set<std::string>{"CORE", "VEXU", "DISKENCRYPTION"}));
  // An unknown product yields nothing at all, not even CORE.
  EXPECT_EQ(OVNBootstrapPreflight::productsToFeaturesString(Array{"UNKNOWN"}), "");
  EXPECT_EQ(OVNBootstrapPreflight::productsToFeaturesString(std::nullopt), "");
  // The result is the union over both names. The 7 is not text and is passed over without spoiling
  // the rest of the list.
  const auto edr = featureSet(OVNBootstrapPreflight::productsToFeaturesString(
      Array{"PARAPET_ADVANCED_EDR", "XDR_ONLY", 7}));
  EXPECT_EQ(edr, (std::set<std::string>{"CORE", "VEXU", "AV", "APPCNTRL", "DLP", "DVCCNTRL", "EFW",
                                        "THL", "NTP", "ZEL", "WEBCNTRL", "CLEAN", "XPD",
                                        "VERIRIDIV", "VUDAVUDEVERO"}));
  const std::string all = OVNBootstrapPreflight::productsToFeaturesString(Array{"all"});
  EXPECT_EQ(featureSet(all).size(), 17u);  // each feature once
  // A set would hide repeats, so the commas are counted too: sixteen commas make seventeen
  // entries, matching the seventeen distinct names.
  EXPECT_EQ(std::count(all.begin(), all.end(), ',') + 1, 17);
}

TEST_F(PreflightTest, RegistrationTokenPathMakesNoRequest) {
  // The customer token is a single space, which counts as absent. That leaves the registration
  // token, which needs no exchange with the deployment service.
  writePlist(kCloudConfig, Dictionary{{"RegistrationServerURL", kServer},
                                      {"RegistrationToken", "reg-secret"},
                                      {"CustomerToken", " "},
                                      {"Products", "antivirus"}});
  auto services = std::make_shared<FakeDeployment>();
  auto p = preflight(commandLine({}), services);
  EXPECT_TRUE(p->hasDeploymentToken());
  EXPECT_EQ(services->requests, 0);
  // The file's Products entry does not show up as features on this path, whereas the kinfold
  // command line below does produce some.
  EXPECT_EQ((*p->config())["DesiredFeatures"].stringValue(), "");
  EXPECT_FALSE(p->config()->contains("urlBrokerConfig"));
  EXPECT_TRUE(p->isCloudConfigValid());

  auto q = preflight(commandLine({"--products", "kinfold"}), services);
  EXPECT_TRUE(q->hasDeploymentToken());
  EXPECT_EQ(featureSet((*q->config())["DesiredFeatures"].stringValue()),
            (std::set<std::string>{"CORE", "AV", "XPD"}));
}

TEST_F(PreflightTest, DeploymentPathAndRedactedLogs) {
  // With a usable customer token the request is made even though a registration token is already
  // present. Relay entries read as host:port, then priority, then identifier. The four secrets are
  // distinct texts, so the log search at the end can tell which one leaked.
  writePlist(kCloudConfig,
             Dictionary{{"RegistrationServerURL", kServer},
                        {"CustomerToken", "customer-secret"},
                        {"RegistrationToken", "old-reg-secret"},
                        {"Products", "all"},
                        {"PrimaryServerProxyURL", "proxy.example.test"},
                        {"PrimaryServerProxyPort", 3128},
                        {"PrimaryServerProxyPassword", "proxy-secret"},
                        {"MessageRelayLocations", Array{"relay-far.example.test:8190,1,far",
                                                        "relay-near.example.test:8190,1,near",
                                                        "nowhere.example.test:8190,0,gone"}},
                        {"UpdateCacheCertificates", Array{"cert-blob-1"}}});
  // Installed before the preflight exists, so its earliest messages are captured as well.
  platform::log::CaptureSink capture;
  auto services = std::make_shared<FakeDeployment>();
  services->error = "HTTP status 500";
  auto p = preflight(commandLine({"--devicegroup", "Sales"}), services);

  // asked before the deployment step: fixed without the processed values
  auto early = preflight(commandLine({}), services);
  // This preflight shares the fake service but never takes the deployment step, so it must not add
  // to the request count checked further down.
  EXPECT_TRUE(early->yotConfig().empty());

  EXPECT_FALSE(p->hasDeploymentToken());
  EXPECT_EQ(p->config(), std::nullopt);
  const auto lines = capture.messages();
  // Pins the start and the end of the message and leaves the part between the angle brackets
  // unchecked.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("install preflight error : <") &&
           line.ends_with(
               ">[OVNOrvaneBootstrapPreflight.hasDeploymentToken] Failed to receive "
               "data from deployment server. Error: HTTP status 500");
  }));

  // The fake passes on both fields, so the old error has to go before an answer can count as
  // success.
  services->error.reset();
  services->answer = Dictionary{{"LicensedProducts", Array{"DEVICE_ENCRYPTION"}},
                                {"DciFileName", "0123456789abcdef0123456789abcdef"},
                                {"RegistrationToken", "new-reg-secret"}};
  EXPECT_TRUE(p->hasDeploymentToken());  // a failure is tried again
  EXPECT_EQ(services->requests, 2);
  EXPECT_EQ(services->sentBundle, tempRoot().path(kBundle).string());
  // The broker settings are part of what was sent, so they are worked out before the request goes
  // out.
  Dictionary broker = *services->sent["urlBrokerConfig"].asDictionary();
  // Proxy keys lose their PrimaryServer prefix here. The file has no proxy user name, and no empty
  // entry is made up for it.
  EXPECT_EQ(broker["ProxyConfiguration"], Value(Dictionary{{"ProxyURL", "proxy.example.test"},
                                                           {"ProxyPort", 3128},
                                                           {"ProxyPassword", "proxy-secret"}}));
  // Reachable relays only, the nearer first at equal priority.
  EXPECT_EQ(broker["OVNYotMessageRelaysToUse"],
            Value(Array{Dictionary{{"MessageRelayID", "near"},
                                   {"MessageRelayHostname", "https://relay-near.example.test:8190"},
                                   {"MessageRelayAddress", "relay-near.example.test"},
                                   {"MessageRelayPort", 8190},
                                   {"MessageRelayIP", "192.0.2.7"}},
                        Dictionary{{"MessageRelayID", "far"},
                                   {"MessageRelayHostname", "https://relay-far.example.test:8190"},
                                   {"MessageRelayAddress", "relay-far.example.test"},
                                   {"MessageRelayPort", 8190},
                                   {"MessageRelayIP", "198.51.100.7"}}}));

  auto config = *p->config();
  EXPECT_EQ(config["RegistrationToken"].stringValue(), "new-reg-secret");
  EXPECT_EQ(config["DciFileName"].stringValue(), "0123456789abcdef0123456789abcdef");
  // The features follow the licensed products in the reply, not the "all" in the file.
  EXPECT_EQ(featureSet(config["DesiredFeatures"].stringValue()),
            (std::set<std::string>{"CORE", "VEXU", "DISKENCRYPTION"}));
  EXPECT_TRUE(p->hasDeploymentToken());  // never repeated after success
  EXPECT_EQ(services->requests, 2);

  EXPECT_EQ(p->yotConfig(), (Dictionary{{"RegistrationServerURL", kServer},
                                        {"RegistrationToken", "new-reg-secret"},
                                        {"CommandLineArgsEnabled", true}}));
  EXPECT_TRUE(p->isCloudConfigValid());
  // Success in the other preflight changes nothing here: the empty answer given earlier is kept,
  // and the validity check fails with it.
  EXPECT_TRUE(early->yotConfig().empty());
  EXPECT_FALSE(early->isCloudConfigValid());

  // Without this flag the search for secrets would also pass if the configuration were never
  // logged. At least one line must show the placeholder.
  bool redactedSeen = false;
  for (const auto& line : capture.messages()) {
    for (const char* secret :
         {"customer-secret", "old-reg-secret", "new-reg-secret", "proxy-secret"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    redactedSeen = redactedSeen || line.find("<password>") != std::string::npos;
    EXPECT_EQ(line.find("cert-blob-1"), std::string::npos) << line;
  }
  EXPECT_TRUE(redactedSeen);
}

TEST_F(PreflightTest, ValidityTestsAndRedaction) {
  auto p = preflight();
  // The scheme must be https and the path must match in full, with one trailing slash allowed. A
  // longer path, a shorter one, and empty or absent text are refused.
  const std::vector<std::pair<std::optional<std::string>, bool>> servers = {
      {kServer, true},
      {"https://mgmt.example.test/orvane/management/ep/", true},
      {"http://mgmt.example.test/orvane/management/ep", false},
      {"https://mgmt.example.test/orvane/management/ep/x", false},
      {"https://mgmt.example.test/orvane/management", false},
      {"", false},
      {std::nullopt, false},
      {"not a url", false},
  };
  for (const auto& [server, valid] : servers) EXPECT_EQ(p->serverIsValid(server), valid);
  EXPECT_TRUE(p->yotConfigIsValid({{"RegistrationServerURL", "x"}, {"RegistrationToken", "y"}}));
  // An empty value is refused just like a missing key.
  EXPECT_FALSE(p->yotConfigIsValid({{"RegistrationServerURL", "x"}, {"RegistrationToken", ""}}));
  EXPECT_FALSE(p->yotConfigIsValid({}));

  // Redaction reaches into nested dictionaries. An empty token stays empty, so a log still shows
  // that it was not set, and the certificate array is replaced as a whole by one text.
  const Dictionary redacted = OVNBootstrapPreflight::redactedConfig(
      {{"PrimaryServerProxyPassword", "a"},
       {"CustomerToken", ""},
       {"RegistrationToken", "c"},
       {"urlBrokerConfig",
        Dictionary{{"ProxyConfiguration", Dictionary{{"ProxyPassword", "d"}, {"ProxyURL", "u"}}}}},
       {"UpdateCacheCertificates", Array{"e"}},
       {"Other", "f"}});
  EXPECT_EQ(
      redacted,
      (Dictionary{{"PrimaryServerProxyPassword", "<password>"},
                  {"CustomerToken", ""},
                  {"RegistrationToken", "<password>"},
                  {"urlBrokerConfig",
                   Dictionary{{"ProxyConfiguration",
                               Dictionary{{"ProxyPassword", "<password>"}, {"ProxyURL", "u"}}}}},
                  {"UpdateCacheCertificates", "<Update Cache certificates>"},
                  {"Other", "f"}}));
}

// Hands back a fixed profile, so that version and disk limits can be tested without regard to the
// machine running the test.
class FixedProfiler : public OVNSystemProfiler {
 public:
  explicit FixedProfiler(Dictionary profile) : profile_(std::move(profile)) {}
  Dictionary reportSystemInformation() const override { return profile_; }

 private:
  Dictionary profile_;
};

TEST_F(PreflightTest, SystemProfileLimits) {
  auto profile = [](std::int64_t major, std::int64_t minor, std::uint64_t space) {
    return Dictionary{{"osMajorVersionNumber", major},
                      {"osMinorVersionNumber", minor},
                      {"availableSpace", space}};
  };
  struct Row {
    Dictionary profile;
    Strings reasons;
  };
  // The limits are version 12.4 and 1024 units of free space, both inclusive. The minor number
  // matters only for major version 12: 13.0 passes although 0 is below 4, and 11.7 fails although
  // 7 is above it. An empty profile fails both checks.
  const std::vector<Row> rows = {
      {profile(12, 3, 5000), {"InvalidOSVersion"}},
      {profile(12, 4, 5000), {}},
      {profile(13, 0, 5000), {}},
      {profile(11, 7, 5000), {"InvalidOSVersion"}},
      {profile(14, 0, 1023), {"InsufficientDiskSpace"}},
      {profile(14, 0, 1024), {}},
      {profile(11, 0, 10), {"InvalidOSVersion", "InsufficientDiskSpace"}},
      {Dictionary{}, {"InvalidOSVersion", "InsufficientDiskSpace"}},
  };
  for (const Row& row : rows) {
    auto p = preflight();
    p->setSystemProfiler(std::make_shared<FixedProfiler>(row.profile));
    EXPECT_EQ(p->systemIsCompatible(), row.reasons.empty());
    Array expected;
    for (const auto& r : row.reasons) expected.emplace_back(r);
    // The profile itself follows the reasons, so 11.0 with 10 units free gives three elements. A
    // compatible system gives an empty array, without the profile.
    if (!expected.empty()) expected.emplace_back(row.profile);
    EXPECT_EQ(p->incompatibleSpecifications(), expected);
  }
  // No profile means no verdict, which differs from the empty array that stands for a compatible
  // system.
  EXPECT_EQ(preflight()->checkSystemProfile(std::nullopt), std::nullopt);

  // The old disk-encryption marker matters only when device encryption is assigned.
  tempRoot().writeFile(kOVNOldDiskEncryptionMarker, "");
  writePlist(kCloudConfig, Dictionary{{"Products", "antivirus"}});
  auto p = preflight();
  EXPECT_EQ(p->checkSystemProfile(profile(14, 0, 5000)), Array{});
  writePlist(kCloudConfig, Dictionary{{"Products", "deviceEncryption"}});
  p = preflight();
  EXPECT_EQ(p->checkSystemProfile(profile(14, 0, 5000)),
            (Array{"InvalidSystemForDeviceEncryption", profile(14, 0, 5000)}));
  EXPECT_TRUE(p->isInvalidSystemForDeviceEncryption());
}

TEST_F(PreflightTest, TheSharedProfilerReportsThisMachine) {
  // The version comes from this planted file, so 13 and 6 are expected whatever the host runs. The
  // last part of 13.6.1 is not reported in these fields.
  tempRoot().writeFile("/System/Library/CoreServices/SystemVersion.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductVersion"
                       "</key><string>13.6.1</string></dict></plist>");
  Dictionary report = OVNSystemProfiler::sharedSystemProfiler()->reportSystemInformation();
  EXPECT_EQ(report["architectureString"].stringValue(), platform::sys::machineName());
  EXPECT_EQ(report["architecture"].unsignedIntegerValue(), platform::sys::processorTypeCode());
  EXPECT_EQ(report["osMajorVersionNumber"].integerValue(), 13);
  EXPECT_EQ(report["osMinorVersionNumber"].integerValue(), 6);
  // Shifting right by 20 turns bytes into MiB, the unit of availableSpace.
  const double mib = static_cast<double>(*platform::sys::freeBytesOfRoot() >> 20);
  // Free space can change between the two readings, so a difference of up to 1024 MiB is accepted.
  EXPECT_NEAR(static_cast<double>(report["availableSpace"].unsignedIntegerValue()), mib, 1024);
}

TEST_F(PreflightTest, ProductDetectionAndCrossGrades) {
  const std::string receipts = "/Library/Application Support/Orvane/";
  // Rewrites the whole options file in the bundle. The first cross-grade entry has a number for a
  // name and must be passed over to reach "old"; allow and removals are the parts that vary.
  auto manifest = [&](Value allow, Array removals) {
    writePlist(
        std::string(kBundle) + "/Contents/Resources/OrvaneBootstrap-Options.plist",
        Dictionary{
            {"Products",
             Dictionary{{"saas", Dictionary{{"CrossGrades",
                                             Array{Dictionary{{"ProductName", 7}},
                                                   Dictionary{{"ProductName", "old"},
                                                              {"AllowCrossGrades", allow}}}}}}}},
            {"ProductRemovals", removals}});
  };
  // Fresh install.
  manifest(true, Array{});
  auto p = preflight();
  EXPECT_EQ(p->installedInstallerProduct(), "");
  EXPECT_TRUE(p->checkCrossgrade());
  EXPECT_FALSE(p->isCurrentProductInstalled());

  // A cross-grade source with a receipt, allowed as a string "YES", then refused.
  tempRoot().makeDirectory(receipts + "old/Installer.app");
  manifest("YES", Array{});
  p = preflight();
  EXPECT_EQ(p->installedInstallerProduct(), "old");
  EXPECT_TRUE(p->isCrossGradeInstalled());
  EXPECT_TRUE(p->checkCrossgrade());
  manifest(false, Array{});
  EXPECT_FALSE(preflight()->checkCrossgrade());

  // Removal entries: a number never matches, an empty list always does; relative paths lie
  // beside the bundle, absolute ones under the root prefix.
  std::filesystem::remove_all(tempRoot().path(receipts + "old"));
  tempRoot().writeFile("/Applications/Legacy.app/marker", "");
  tempRoot().writeFile("/Library/Legacy/agent", "");
  // From the bundle, "../Legacy.app/marker" leads to /Applications/Legacy.app/marker. The second
  // entry matches although /missing does not exist, so a nested list does not need all its paths.
  // The entry named "empty" would match as well, but the earlier one wins.
  manifest(
      true,
      Array{Dictionary{{"ProductName", "numbers"}, {"ProductDetectionPaths", Array{1}}},
            Dictionary{{"ProductName", "relative"},
                       {"ProductDetectionPaths",
                        Array{"../Legacy.app/marker", Array{"/missing", "/Library/Legacy/agent"}}}},
            Dictionary{{"ProductName", "empty"}, {"ProductDetectionPaths", Array{}}}});
  p = preflight();
  EXPECT_EQ(p->installedInstallerProduct(), "relative");
  // A product found through a removal entry is not in the CrossGrades list, and the check refuses
  // it.
  EXPECT_FALSE(p->checkCrossgrade());

  // The product itself.
  tempRoot().makeDirectory(receipts + "saas/Installer.app");
  p = preflight();
  EXPECT_EQ(p->installedInstallerProduct(), "saas");
  EXPECT_TRUE(p->checkCrossgrade());
  EXPECT_TRUE(p->isCurrentProductInstalled());
  EXPECT_FALSE(p->isTamperPasswordRequired());
}

TEST_F(PreflightTest, TamperPasswordRequiredOnAFreshInstallOverProtectedAntiVirus) {
  // No installer receipt is planted, which makes this a fresh install; the existing protection is
  // recognised from these two files alone.
  writePlist("/Library/Orvane Anti-Virus/product-info.plist", Dictionary{{"Product", "zel"}});
  writePlist("/Library/Preferences/com.orvane.zel.plist",
             Dictionary{{"TamperProtectionEnabled", true},
                        {"TamperProtectionHash", "62C9E0F240327AE61468496854646E46A9F01F8D"}});
  EXPECT_TRUE(preflight()->isTamperPasswordRequired());
  // Replaces the whole file, so the stored hash disappears along with the enabled flag.
  writePlist("/Library/Preferences/com.orvane.zel.plist",
             Dictionary{{"TamperProtectionEnabled", false}});
  EXPECT_FALSE(preflight()->isTamperPasswordRequired());
}

TEST_F(PreflightTest, MissingCloudConfigurationTable) {
  struct Row {
    Dictionary file;
    bool missing;
  };
  // A file is complete with a server, products and at least one token of either kind. Text made of
  // spaces counts as absent: a blank customer token passes beside a registration token but fails
  // alone, and a blank server fails despite a good token.
  const std::vector<Row> rows = {
      {{{"RegistrationServerURL", kServer}, {"Products", "all"}, {"RegistrationToken", "r"}},
       false},
      {{{"RegistrationServerURL", kServer}, {"Products", "all"}, {"CustomerToken", "c"}}, false},
      {{{"RegistrationServerURL", kServer},
        {"Products", "all"},
        {"CustomerToken", " "},
        {"RegistrationToken", "r"}},
       false},
      {{{"RegistrationServerURL", kServer}, {"Products", "all"}, {"CustomerToken", " "}}, true},
      {{{"RegistrationServerURL", " "}, {"Products", "all"}, {"CustomerToken", "c"}}, true},
      {{{"RegistrationServerURL", kServer}, {"CustomerToken", "c"}}, true},
  };
  for (const Row& row : rows) {
    writePlist(kCloudConfig, row.file);
    EXPECT_EQ(preflight()->isCloudConfigFileMissing(), row.missing);
  }
}

TEST_F(PreflightTest, KeyFoldersAndUmaskChecksKeepTheirMessages) {
  auto p = preflight();
  // The key folders of an empty root do not exist, so they cannot be secure.
  EXPECT_FALSE(p->filePermissionIsSecure());
  // Must hold before the next check, which dereferences the optional message.
  ASSERT_TRUE(p->insecureDirectoriesMessage());
  EXPECT_NE(p->insecureDirectoriesMessage()->find("The current permissions for /Library/Caches"),
            std::string::npos);
  // With no launchd configuration file there is no override to object to, so the umask passes and
  // there is no message.
  EXPECT_TRUE(p->systemUmaskIsCorrect());
  EXPECT_EQ(p->misconfiguredSystemUmaskMessage(), std::nullopt);
  // The same preflight notices the new file, so the earlier good result is not kept. The stored
  // number 2 appears in the message with a leading zero.
  writePlist(kOVNLaunchdSystemConfigurationPath, Dictionary{{"Umask", 2}});
  EXPECT_FALSE(p->systemUmaskIsCorrect());
  EXPECT_NE(p->misconfiguredSystemUmaskMessage()->find("set to 02."), std::string::npos);
}

}  // namespace
