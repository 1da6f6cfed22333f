// The daemon's run, driven through its provider protocols: one row per way the run ends, with
// the states both channels saw, the exit code and what is left on disk.

#include "bootstrap/DownloadController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include "bootstrap/Timing.h"
#include "foundation/OrvaneKit/TARN3Constants.h"
#include "platform/log/CaptureSink.h"
#include "platform/sys/Paths.h"
#include "platform/testing/TempRootTest.h"

namespace fs = std::filesystem;
using platform::foundation::Error;
using platform::foundation::Value;

namespace {

// The last test searches the captured log lines for both texts, so neither may occur by chance in
// anything else that is logged.
constexpr const char* kTamperPassword = "s3cret-tamper";
constexpr const char* kEndpointPassword = "endpoint-pass";

// A valid command line with a tamper password and the notification id N-1; the other options are
// absent, off or zero. The tests change only the three fields, and without a bundle the run ends
// at the bundle check with state 6.
struct Config : BootstrapConfigurating {
  bool usage = false;
  bool valid = true;
  std::optional<std::string> bundle;
  bool enablePreferredDomainName() const override { return false; }
  std::optional<std::string> deviceGroup() const override { return std::nullopt; }
  std::optional<std::string> yotServer() const override { return std::nullopt; }
  std::optional<std::string> bundlePath() const override { return bundle; }
  std::optional<std::string> tamperPassword() const override { return kTamperPassword; }
  bool displayUsage() const override { return usage; }
  bool isValid() const override { return valid; }
  std::optional<std::string> proxyUserName() const override { return std::nullopt; }
  std::optional<std::string> proxyPassword() const override { return std::nullopt; }
  Value::Dictionary overridableComputerDetails() const override { return {}; }
  bool enableTrailLogging() const override { return false; }
  std::uint64_t proxyPort() const override { return 0; }
  std::optional<std::string> proxyAddress() const override { return std::nullopt; }
  std::optional<std::string> notificationId() const override { return "N-1"; }
  std::optional<std::string> productId() const override { return std::nullopt; }
  std::optional<std::string> subscriptionId() const override { return std::nullopt; }
};

// The installer application's listener: what each channel received.
struct Listener : DownloadStatusListenerService {
  // The two callbacks append under the lock, as they may come from different threads. The
  // expectations read the lists without it, which holds only because they run after go() has
  // returned.
  std::mutex mutex;
  std::vector<std::int64_t> download, install;
  void downloadStatusUpdateWithNewStatus(std::int64_t s) override {
    std::lock_guard lock(mutex);
    download.push_back(s);
  }
  void installStatusUpdateWithNewStatus(std::int64_t s) override {
    std::lock_guard lock(mutex);
    install.push_back(s);
  }
};

// Stands for the connection to the installer application. connectService answers within the call,
// so with a listener there is nothing to wait for; with a null one the handler is not called and
// the run has to time out.
struct ClientHelper : XPCClientHelping {
  std::shared_ptr<Listener> listener;  // null: the application never connects
  int disconnects = 0;
  void connectService(const std::string& name, StatusHandler handler) override {
    EXPECT_EQ(name, "com.orvane.installer.downloadlistenerservice");
    if (listener) handler(listener);
  }
  void disconnectService(const std::string&) override { ++disconnects; }
};

// Keeps the service names in the order of the calls and drops the exported object, the interface
// and the handler, so no service is really started.
struct ServiceHelper : OVNXPCServiceHelperProtocol {
  std::vector<std::string> started, stopped;
  void startService(const std::string& name, platform::xpc::ExportedObject,
                    std::shared_ptr<const platform::xpc::XPCInterface>) override {
    started.push_back(name);
  }
  void startServiceWithConnectionHandler(const std::string& name, ConnectionHandler) override {
    started.push_back(name);
  }
  void stopService(const std::string& name) override { stopped.push_back(name); }
};

// Folders made plainly under the test's root; everything else recorded.
struct Utilities : BootstrapperUtility {
  bool bundleSecure = true;
  bool secureFails = false;
  // What the started tool does: the return value is its exit status, and a throw stands for a
  // launch that failed. It runs in the middle of the controller's launch step, which lets a row
  // act while the tool runs.
  std::function<std::int32_t()> launch = [] { return 0; };
  std::optional<Dictionary> writtenConfiguration;
  std::vector<std::string> launchArguments;
  Paths secureFolders(const Paths& folders, OVNSecureCopyState, const std::optional<std::string>&,
                      bool) const override {
    // An empty result is the failure signal: the controller is expected to end the install phase
    // with 1.
    return secureFails ? Paths{} : folders;
  }
  std::int32_t launchProcessAndWaitForExit(
      const std::shared_ptr<platform::foundation::Task>& task) const override {
    // The interface makes this method const, yet the call has to be recorded. The cast is allowed
    // because the object itself is not created const; writeYotConfiguration does the same.
    const_cast<Utilities*>(this)->launchArguments = task->arguments();
    return launch();
  }
  TARN3HandlerDirectories makeTemporaryDirectoriesForTARN3(
      const std::string& resources) const override {
    TARN3HandlerDirectories d;
    d.repoDirectory = OrvaneKit::TARN3Constants::repoDir();
    d.cidDirectory = OrvaneKit::TARN3Constants::cidDir();
    d.certDirectory = resources;
    // The developer-folder test relies on this choice: an existing dev_CID replaces the
    // unpacked-bundle folder, and the flag tells the controller to skip the download. Both folders
    // are then created, so a run that gets this far has something to clean up.
    const std::string dev = platform::sys::path("/Library/Caches/com.orvane.pex/dev_CID");
    if (fs::exists(dev)) {
      d.cidDirectory = dev;
      d.usingDevCid = true;
    }
    fs::create_directories(d.repoDirectory);
    fs::create_directories(d.cidDirectory);
    return d;
  }
  bool validateBundleSecurity(const std::string&) const override { return bundleSecure; }
  void writeYotConfiguration(const Dictionary& c) const override {
    const_cast<Utilities*>(this)->writtenConfiguration = c;
  }
  void removeItem(const std::string& path) const override {
    // remove_all is content with a path that is not there; this throw makes the removal of an
    // absent folder visible to the controller.
    if (!fs::exists(path)) throw std::runtime_error("no such item: " + path);
    fs::remove_all(path);
  }
};

struct Preflight : PreflightChecking {
  // Compared with a fixed name in each check below. With no match each check gives its passing
  // answer, which is true for some and false for others: "token" makes hasDeploymentToken false,
  // "installed" makes isCurrentProductInstalled true.
  std::string failing;  // the name of the check that fails
  Array reasons;
  std::optional<Dictionary> cloudConfig() override { return Dictionary{}; }
  std::optional<Dictionary> config() override {
    Dictionary d;
    d.set("DesiredFeatures", Value("CORE,EXTRA"));
    return d;
  }
  Dictionary yotConfig() override {
    Dictionary d;
    d.set("RegistrationServerURL", Value("https://mgmt.example"));
    return d;
  }
  Array incompatibleSpecifications() override { return reasons; }
  bool systemIsCompatible() override { return failing != "compatible"; }
  bool filePermissionIsSecure() override { return failing != "permissions"; }
  bool systemUmaskIsCorrect() override { return failing != "umask"; }
  bool checkCrossgrade() override { return failing != "crossgrade"; }
  bool isCurrentProductInstalled() override { return failing == "installed"; }
  bool isTamperPasswordRequired() override { return failing == "tamper"; }
  bool isCloudConfigFileMissing() override { return failing == "cloud config missing"; }
  bool hasDeploymentToken() override { return failing != "token"; }
  bool isCloudConfigValid() override { return failing != "cloud config invalid"; }
};

struct PreflightProvider : PreflightCheckerProviding {
  // Made up front and handed out as the same object each time, so a test can set the failing check
  // before the controller asks for the checker.
  std::shared_ptr<Preflight> preflight = std::make_shared<Preflight>();
  std::shared_ptr<PreflightChecking> makePreflightChecker(
      const platform::foundation::Bundle&) const override {
    return preflight;
  }
};

struct Registrar : Registering {
  bool fails = false;
  void loadOptionalCertificatesIfPresent() override {}
  RegistrationResponse registerEndpoint() override {
    if (fails) throw RegistrationError("refused");
    return {"endpoint-7", kEndpointPassword, "https://mgmt.example"};
  }
};

struct RegistrarProvider : RegistrationProviding {
  std::shared_ptr<Registrar> registrar = std::make_shared<Registrar>();
  std::shared_ptr<Registering> registrator(std::shared_ptr<PreflightChecking>,
                                           std::shared_ptr<BootstrapConfigurating>,
                                           std::shared_ptr<BootstrapperUtility>) const override {
    return registrar;
  }
};

struct PolicyManager : ALCPolicyManaging {
  std::optional<UpdateCacheDictionary> updateCaches;
  bool noPolicy = false;
  // Runs before the outcome is decided, so a test can cancel the run while the policy is being
  // fetched.
  std::function<void()> duringFetch;
  void fetchPrereqs() override {
    if (duringFetch) duringFetch();
    if (noPolicy) throw ALCPolicyManagerError();
  }
  std::string jwtToken() const override { return "jwt"; }
  std::string deviceId() const override { return "device"; }
  std::string tenantId() const override { return "tenant"; }
  ALCPolicy alcPolicy() const override {
    ALCPolicy p;
    p.telemetryServer = "https://telemetry.example";
    // Comes back in the last test as InstalledFixedVersionToken; the telemetry server above turns
    // up among the tool's arguments.
    p.fixedVersionToken = "FV1";
    p.updateCacheDict = updateCaches;
    return p;
  }
};

struct PolicyProvider : ALCPolicyManagerProviding {
  std::shared_ptr<PolicyManager> manager = std::make_shared<PolicyManager>();
  std::shared_ptr<ALCPolicyManaging> make(const std::string&, const std::string&,
                                          const std::string&) const override {
    return manager;
  }
};

// The facade: each step succeeds unless named in `failing`; extraction unpacks the tool.
struct Facade : OVNTARN3Protocol {
  std::string failing;
  std::function<void()> duringRuxRequest;
  std::vector<std::string> calls;
  // Common to the steps: the call is recorded before the outcome is chosen, so a failing step is
  // in the list as well. On failure the error is filled in only if the caller passed a place for
  // it.
  bool step(const char* name, Error* error) {
    calls.push_back(name);
    if (failing != name) return true;
    if (error) *error = Error("com.orvane.quarnel.tarn3", 1001, {});
    return false;
  }
  bool performRuxRequest(Error* e) override {
    // Runs ahead of the recorded step, which then still succeeds; the cancel row shows that the
    // run stops after it with 21.
    if (duringRuxRequest) duringRuxRequest();
    return step("rux", e);
  }
  void setJwt(std::optional<std::string>) override {}
  bool sync(Error* e) override { return step("sync", e); }
  std::set<std::string> failingCaches;
  bool syncWithUpdateCache(const std::string& url, Error* e) override {
    calls.push_back("cache " + url);
    // A cache that works falls through to step and adds a second, bare "cache" entry; a failing
    // one returns with just its address recorded. In the expected lists that bare entry therefore
    // marks the cache that served the run.
    if (!failingCaches.count(url)) return step("cache", e);
    if (e) *e = Error("com.orvane.quarnel.tarn3", 1002, {});
    return false;
  }
  bool extractPackages(Error* e) override {
    // Made before the outcome is chosen, so even the row with a failing extraction leaves an
    // unpacked folder that the clean-up has to remove.
    fs::create_directories(fs::path(OrvaneKit::TARN3Constants::installerUnbundled()) /
                           "Contents/MacOS/tools");
    return step("extract", e);
  }
  bool purge(Error* e) override { return step("purge", e); }
  bool getMarketingVersionFromSuite(bool, std::string*, Error*) override { return false; }
  void setFeatureFilters(std::optional<std::set<std::string>>) override {}
  void setNewRuxParameters(const RuxRequestParameters&) override {}
  void setTenantId(std::optional<std::string>, std::optional<std::string>) override {}
  void setNewCdnUrl(std::optional<std::string>) override {}
  void setNewRuxUrl(std::string) override {}
  void setSslEnabled(bool) override {}
  std::optional<std::string> getCdnUrl() const override { return std::nullopt; }
  std::string getProxyDescription() const override { return ""; }
};

struct FacadeProvider : TARN3Providing {
  std::shared_ptr<Facade> facade = std::make_shared<Facade>();
  mutable int certificateSets = 0;
  std::shared_ptr<OVNTARN3Protocol> makeTarn3Wrapper(const std::string&, const std::string&,
                                                     const Value::Dictionary&,
                                                     const RuxParameters&) const override {
    return facade;
  }
  void setCurrentUpdateCacheCerts(
      const std::vector<std::shared_ptr<platform::keychain::Certificate>>&) const override {
    ++certificateSets;
  }
};

struct Checks : SystemChecking {
  // A message is a complaint and ends the run, with 30 for the folders and 37 for the umask; no
  // message means that the check passed.
  std::optional<std::string> insecure, umask;
  // Concerns the unpacked tool, not the application bundle: with false the download still ends
  // with 0 and the install channel gets 6.
  bool toolSigned = true;
  std::optional<std::string> insecureFileSystemMessage() const override { return insecure; }
  std::optional<std::string> misconfiguredUmaskMessage() const override { return umask; }
  bool isSignedCodeValid(const std::string&) const override { return toolSigned; }
  bool enforceRootExecutablePermissions(const std::string&) const override { return true; }
};

// One run's set-up: every stand-in, changed by the row before the run.
struct Flow {
  std::shared_ptr<Config> config = std::make_shared<Config>();
  // Kept here as well as in the client helper, so its lists can be read even when a row takes it
  // away from the client.
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  std::shared_ptr<ClientHelper> client = std::make_shared<ClientHelper>();
  std::shared_ptr<Utilities> utilities = std::make_shared<Utilities>();
  std::shared_ptr<FacadeProvider> facades = std::make_shared<FacadeProvider>();
  std::shared_ptr<PreflightProvider> preflights = std::make_shared<PreflightProvider>();
  std::shared_ptr<RegistrarProvider> registrars = std::make_shared<RegistrarProvider>();
  std::shared_ptr<PolicyProvider> policies = std::make_shared<PolicyProvider>();
  std::shared_ptr<BootstrapService> values = std::make_shared<BootstrapService>();
  std::shared_ptr<ServiceHelper> services = std::make_shared<ServiceHelper>();
  std::shared_ptr<Checks> checks = std::make_shared<Checks>();
  // Null until go(): a hook set up earlier has to reach the controller through the Flow when it
  // runs, not copy this pointer.
  std::shared_ptr<DownloadController> controller;

  Flow() { client->listener = listener; }

  int go() {
    DownloadController::Dependencies d{config,     client,   utilities, facades,  preflights,
                                       registrars, policies, values,    services, checks};
    // Stored before the run starts, because hooks call cancelInstall on it in the middle of run().
    controller = DownloadController::make(d);
    return finishRun(*controller, [this] { return controller->run(); });
  }
};

using States = std::vector<std::int64_t>;
// What the download channel has seen by the time registration succeeds or fails. A run stopped by
// a check leaves this sequence earlier, as with 11, 41, 43 when there is no deployment token.
const States kThroughRegistration{11, 41, 42, 24, 50};
// Appends the later states to a copy: through({48}) is 11, 41, 42, 24, 50, 48.
States through(std::initializer_list<std::int64_t> more) {
  States s = kThroughRegistration;
  s.insert(s.end(), more);
  return s;
}

struct Row {
  const char* name;
  std::function<void(Flow&)> setUp;
  int exitCode;
  States download;
  States install;
  bool foldersRemain;   // the repository and unpacked-bundle folders after the run
  bool servicesClosed;  // the listener disconnected and the controller service stopped
};

class DownloadControllerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // The row without an application has to sit out the connection wait; short times keep it
    // quick. The setting outlives the test, so TearDown replaces it with a default-made one.
    setBootstrapTiming({std::chrono::milliseconds(50), std::chrono::milliseconds(1)});
    tempRoot().makeDirectory("/Applications/Orvane Installer.app/Contents/Resources");
  }
  void TearDown() override { setBootstrapTiming({}); }
  std::string bundlePath() { return tempRoot().path("/Applications/Orvane Installer.app"); }
};

TEST_F(DownloadControllerTest, EachWayARunEndsReportsItsStateAndExitCode) {
  // Reached also by runs that fail later: the download channel gets its 0 once unpacking is done,
  // and the tool's result goes to the install channel.
  const States downloaded = through({25, 14, 31, 23, 0});
  const Row rows[] = {
      {"usage", [](Flow& r) { r.config->usage = true; }, 0, {0}, {}, false, false},
      {"bad option", [](Flow& r) { r.config->valid = false; }, 39, {39}, {}, false, true},
      {"insecure folders",
       [](Flow& r) { r.checks->insecure = "/Library is writable"; },
       30,
       {11, 30},
       {},
       false,
       true},
      {"umask", [](Flow& r) { r.checks->umask = "umask 0"; }, 37, {11, 37}, {}, false, true},
      {"unsigned bundle",
       [](Flow& r) { r.utilities->bundleSecure = false; },
       6,
       {11, 6},
       {},
       false,
       true},
      {"no bundle path", [](Flow& r) { r.config->bundle.reset(); }, 6, {11, 6}, {}, false, true},
      {"old OS and full disk",
       [](Flow& r) {
         // Disk space stands first in the list, yet 45, the state of the system version, is
         // expected: the order of reasons in the list does not decide.
         r.preflights->preflight->failing = "compatible";
         r.preflights->preflight->reasons = {Value("InsufficientDiskSpace"),
                                             Value("InvalidOSVersion")};
       },
       45,
       {11, 45},
       {},
       false,
       true},
      {"insecure preflight",
       [](Flow& r) { r.preflights->preflight->failing = "permissions"; },
       30,
       {11, 30},
       {},
       false,
       true},
      {"no deployment token",
       [](Flow& r) { r.preflights->preflight->failing = "token"; },
       43,
       {11, 41, 43},
       {},
       false,
       true},
      {"registration failure",
       [](Flow& r) { r.registrars->registrar->fails = true; },
       48,
       through({48}),
       {},
       false,
       true},
      // Not the run's own error: state 1, no clean-up, the services left as they are.
      {"no policy",
       [](Flow& r) { r.policies->manager->noPolicy = true; },
       1,
       through({1}),
       {},
       false,
       false},
      {"no resource folder",
       [this](Flow&) {
         // remove takes a folder only when it is empty, which this one is; the loop makes it again
         // before the next row.
         fs::remove(tempRoot().path("/Applications/Orvane Installer.app/Contents/Resources"));
       },
       10,
       through({10}),
       {},
       false,
       true},
      {"download failure",
       [](Flow& r) { r.facades->facade->failing = "sync"; },
       47,
       through({25, 14, 47}),
       {},
       false,
       true},
      {"extraction failure",
       [](Flow& r) { r.facades->facade->failing = "extract"; },
       47,
       through({25, 14, 31, 23, 47}),
       {},
       false,
       true},
      {"cancel during the update-service request",
       [](Flow& r) {
         // The Flow is captured by reference because its controller does not exist yet when setUp
         // runs.
         r.facades->facade->duringRuxRequest = [&r] { r.controller->cancelInstall(); };
       },
       21,
       through({25, 14, 21}),
       {},
       false,
       true},
      {"success", [](Flow&) {}, 0, downloaded, {15, 0}, true, true},
      {"the application never connects",
       [](Flow& r) { r.client->listener = nullptr; },
       0,
       {},
       {},
       true,
       true},
      // A failed install phase is the exit code; the folders stay, as after any install.
      {"the tool fails",
       [](Flow& r) { r.utilities->launch = [] { return 9; }; },
       9,
       downloaded,
       {15, 9},
       true,
       true},
      // Statuses outside the installer's failure states fail the run all the same.
      {"the tool exits 127",
       [](Flow& r) { r.utilities->launch = [] { return 127; }; },
       127,
       downloaded,
       {15, 127},
       true,
       true},
      {"the tool exits 255",
       [](Flow& r) { r.utilities->launch = [] { return 255; }; },
       255,
       downloaded,
       {15, 255},
       true,
       true},
      {"the tool is unsigned",
       [](Flow& r) { r.checks->toolSigned = false; },
       6,
       downloaded,
       {15, 6},
       true,
       true},
      {"the bundle cannot be secured",
       [](Flow& r) { r.utilities->secureFails = true; },
       1,
       downloaded,
       {15, 1},
       true,
       true},
      {"the tool cannot start",
       [](Flow& r) {
         // The return type has to be spelled out: a body that only throws gives void, which does
         // not convert to the int32_t function. The failure reaches the download channel as 1,
         // after its 0, while the install channel stops at 15.
         r.utilities->launch = []() -> std::int32_t { throw std::runtime_error("ENOENT"); };
       },
       1,
       through({25, 14, 31, 23, 0, 1}),
       {15},
       true,
       false},
      {"cancel while the tool runs",
       [](Flow& r) {
         // A cancel at this point comes too late: the tool's own status decides, and the run ends
         // with 0.
         r.utilities->launch = [&r] {
           r.controller->cancelInstall();
           return 0;
         };
       },
       0,
       downloaded,
       {15, 0},
       true,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The folders of the row before would otherwise count as left by this run, and a run that
    // succeeds does leave them.
    fs::remove_all(tempRoot().path("/Library"));
    tempRoot().makeDirectory("/Applications/Orvane Installer.app/Contents/Resources");
    Flow run;
    // Set before setUp, so that the row without a bundle path can clear it again.
    run.config->bundle = bundlePath();
    row.setUp(run);
    platform::log::CaptureSink capture;
    EXPECT_EQ(run.go(), row.exitCode);
    // Without the application the wait times out once, and the run goes on.
    int timeOuts = 0;
    for (const auto& line : capture.messages("xpc"))
      timeOuts += line.starts_with("Timed out after waiting 3 seconds to connect to ");
    // Asks the client's listener, not the Flow's: the latter is still there in the row without an
    // application, with both lists empty.
    EXPECT_EQ(timeOuts, run.client->listener ? 0 : 1);
    EXPECT_EQ(run.listener->download, row.download);
    EXPECT_EQ(run.listener->install, row.install);
    const bool repo = fs::exists(OrvaneKit::TARN3Constants::repoDir());
    const bool cid = fs::exists(OrvaneKit::TARN3Constants::cidDir());
    EXPECT_EQ(repo, row.foldersRemain);
    EXPECT_EQ(cid, row.foldersRemain);
    // Disconnecting the listener and stopping the controller service go together: both happen once
    // or neither does.
    EXPECT_EQ(run.client->disconnects, row.servicesClosed ? 1 : 0);
    EXPECT_EQ(run.services->stopped,
              row.servicesClosed
                  ? std::vector<std::string>{"com.orvane.installer.downloaderControllerService"}
                  : std::vector<std::string>{});
  }
}

// Each of the nine preflight checks ends the run with its own state, after the states the checks
// before it sent; an incompatible system takes its state from the first known reason.
TEST_F(DownloadControllerTest, EachPreflightCheckEndsTheRunWithItsState) {
  // The tamper-protection check asks the product's own settings: protection on, no hash stored,
  // so no password passes.
  tempRoot().writeFile("/Library/Orvane Anti-Virus/product-info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<plist version=\"1.0\"><dict><key>Product</key><string>ZEL</string>"
                       "</dict></plist>\n");
  // These settings lie under /Library, which is why the loop below does not clear that folder
  // between cases.
  tempRoot().writeFile("/Library/Preferences/com.orvane.zel.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<plist version=\"1.0\"><dict><key>TamperProtectionEnabled</key><true/>"
                       "</dict></plist>\n");
  struct Case {
    const char* failing;
    Value::Array reasons;
    std::int64_t state;
    States download;
  };
  // Four cases share the name "compatible" and differ in their reasons. The encryption reason
  // alone gives 36, but listed ahead of disk space it yields to 4, so a ranking decides and not
  // the place in the list; an unknown reason gives 1.
  const Case cases[] = {
      {"compatible", {Value("InvalidOSVersion")}, 45, {11, 45}},
      {"compatible",
       {Value("InvalidSystemForDeviceEncryption"), Value("InsufficientDiskSpace")},
       4,
       {11, 4}},
      {"compatible", {Value("InvalidSystemForDeviceEncryption")}, 36, {11, 36}},
      {"compatible", {Value("SomethingElse")}, 1, {11, 1}},
      {"permissions", {}, 30, {11, 30}},
      {"umask", {}, 37, {11, 37}},
      {"crossgrade", {}, 3, {11, 3}},
      {"installed", {}, 38, {11, 38}},
      {"tamper", {}, 35, {11, 35}},
      {"cloud config missing", {}, 26, {11, 26}},
      {"token", {}, 43, {11, 41, 43}},
      {"cloud config invalid", {}, 39, {11, 41, 42, 39}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing + (" " + std::to_string(c.state)));
    Flow run;
    run.config->bundle = bundlePath();
    run.preflights->preflight->failing = c.failing;
    run.preflights->preflight->reasons = c.reasons;
    EXPECT_EQ(run.go(), c.state);
    EXPECT_EQ(run.listener->download, c.download);
    EXPECT_TRUE(run.listener->install.empty());
    EXPECT_TRUE(run.facades->facade->calls.empty());
  }
}

// Update caches come first, in priority order, each as "https://" + host + "/v3"; the content
// network only when none of them worked.
TEST_F(DownloadControllerTest, UpdateCachesAreTriedInOrderBeforeTheContentNetwork) {
  // Builds an entry in the shape that the policy parser produces, with the priority as an integer.
  auto location = [](const char* host, int priority) {
    Value::Dictionary d;
    d.set(kLocationHostnameKey, Value(host));
    d.set(kLocationPriorityKey, Value(priority));
    return Value(d);
  };
  UpdateCacheDictionary caches;
  Value::Dictionary locations;
  // Added ahead of the location with the lower number, so the expected order cannot come from
  // insertion order; the lower priority number goes first.
  locations.set("second", location("127.0.0.2:8443", 2));
  locations.set("first", location("127.0.0.1:8443", 1));
  // No certificates key is set, yet certificateSets is 1 in both cases that name caches: the
  // hand-over does not depend on there being any certificate.
  caches.set(kUpdateCacheLocationsKey, Value(locations));

  struct Case {
    const char* name;
    std::optional<UpdateCacheDictionary> caches;
    std::set<std::string> failing;
    std::vector<std::string> calls;
    int certificateSets;
  };
  const Case cases[] = {
      {"no update caches", std::nullopt, {}, {"rux", "sync", "extract", "purge"}, 0},
      {"the first fails",
       caches,
       {"https://127.0.0.1:8443/v3"},
       {"rux", "cache https://127.0.0.1:8443/v3", "cache https://127.0.0.2:8443/v3", "cache",
        "extract", "purge"},
       1},
      {"all fail",
       caches,
       {"https://127.0.0.1:8443/v3", "https://127.0.0.2:8443/v3"},
       {"rux", "cache https://127.0.0.1:8443/v3", "cache https://127.0.0.2:8443/v3", "sync",
        "extract", "purge"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tempRoot().path("/Library"));
    Flow run;
    run.config->bundle = bundlePath();
    run.policies->manager->updateCaches = c.caches;
    run.facades->facade->failingCaches = c.failing;
    EXPECT_EQ(run.go(), 0);
    EXPECT_EQ(run.facades->facade->calls, c.calls);
    EXPECT_EQ(run.facades->certificateSets, c.certificateSets);
  }
}

// The developer folder stands in for the download, and a failed run never removes it.
TEST_F(DownloadControllerTest, TheDeveloperFolderSkipsTheDownloadAndOutlivesAFailedRun) {
  const fs::path dev = tempRoot().makeDirectory("/Library/Caches/com.orvane.pex/dev_CID");
  tempRoot().writeFile("/Library/Caches/com.orvane.pex/dev_CID/keep", "unpacked by hand");
  Flow run;
  run.config->bundle = bundlePath();
  // Cancels while the policy is fetched, ahead of the download phase. The expected states end with
  // 0 and then 21, so the cancel takes effect only after the skipped download has reported its
  // end.
  run.policies->manager->duringFetch = [&run] { run.controller->cancelInstall(); };
  EXPECT_EQ(run.go(), 21);
  EXPECT_EQ(run.listener->download, through({0, 21}));
  EXPECT_TRUE(run.facades->facade->calls.empty());
  EXPECT_FALSE(fs::exists(OrvaneKit::TARN3Constants::repoDir()));
  EXPECT_TRUE(fs::exists(dev / "keep"));
}

TEST_F(DownloadControllerTest, ASuccessfulRunFillsTheValuesServiceAndHandsTheToolItsArguments) {
  platform::log::CaptureSink capture;
  Flow run;
  run.config->bundle = bundlePath();
  ASSERT_EQ(run.go(), 0);

  EXPECT_EQ(run.services->started,
            (std::vector<std::string>{"com.orvane.installer.downloaderControllerService",
                                      "com.orvane.bootstrap.installer"}));
  auto values = run.values->registrationValuesDictionary();
  EXPECT_EQ(values["CredentialsUserName"], Value("endpoint-7"));
  EXPECT_EQ(values["CredentialsPassword"], Value(kEndpointPassword));
  EXPECT_EQ(values["InstalledFixedVersionToken"], Value("FV1"));

  ASSERT_TRUE(run.utilities->writtenConfiguration);
  EXPECT_EQ((*run.utilities->writtenConfiguration)["CommandLineArgsEnabled"], Value(true));
  EXPECT_EQ((*run.utilities->writtenConfiguration)["RegistrationServerURL"],
            Value("https://mgmt.example"));

  // The tool gets the real password; the log only ever the mask.
  EXPECT_EQ(run.utilities->launchArguments,
            (std::vector<std::string>{"--install", "--ui", "--tamper_password", kTamperPassword,
                                      "--features", "CORE,EXTRA", "--notificationId", "N-1",
                                      "--telemetryServer", "https://telemetry.example"}));
  // The unpacked folder became the installer bundle the tool runs from.
  EXPECT_TRUE(fs::is_directory(OrvaneKit::TARN3Constants::installerBundleInCID()));
  // Guards the mask check: without it the loop would pass if no launch line were logged at all.
  bool launchLogged = false;
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find(kTamperPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(kEndpointPassword), std::string::npos) << line;
    if (line.find("Launching installer") != std::string::npos) {
      launchLogged = true;
      // The raw string keeps the quotes readable and ties the mask to its place: right after the
      // option and before the next one.
      EXPECT_NE(line.find(R"("--tamper_password", "<password>", "--features")"), std::string::npos)
          << line;
    }
  }
  EXPECT_TRUE(launchLogged);
}

}  // namespace
