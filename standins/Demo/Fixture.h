#pragma once

// The one fixture of the end-to-end run, shared by `scripts/demo` (through the `orvane-demo`
// driver) and the end-to-end tests: a temporary root holding what a Mac would (the product's
// SystemVersion.plist, secure key folders, signing anchors), a TLS test PKI, the signed
// "Orvane Installer.app" with the bootstrap daemon in "/Library/Application Support/Orvane/
// temp_demo/" beside "Orvane Installer Components/OrvaneCloudConfig.plist", a signed package
// repository holding the stand-in install tool, and the processes the daemon talks to: the broker
// daemon, the configuration daemon, the notification-map updater, the management service, the
// update service, the content server, an update cache and the progress listener. Every process is
// started and stopped by its pid; their standard error goes to "<root>/logs/<name>.log".

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/Demo/Process.h"

namespace standins::demo {

// Host paths of the programs of a run.
struct Programs {
  std::string broker, configd, notificationMapUpdater, managementService, updateService,
      repositoryServer, listener, kestrun, daemon;
  // The whole road: the signed "Orvane Installer.app" of the build, and the service manager with
  // its command-line tool.
  std::string installerApp, launchd, launchctl;
  // The build's test repositories: "<repository>/signed" packs the stand-in tool,
  // "<repository>/unsigned" an unsigned program in its place.
  std::string repository;
  std::string identity;         // the build's development identity (key and chain, PEM)
  std::string developmentRoot;  // its root certificate

  // The programs of this build (paths compiled in); `daemon` is empty when the build has none.
  static Programs ofBuild();
  // Empty when every program a run needs exists, else the missing ones (the road's own programs
  // only when `wholeRoad`).
  std::string missing(bool wholeRoad = false) const;
};

// What one run varies.
struct Scenario {
  // The whole road: `launchd` runs in the root, the build's "Orvane Installer.app" is in
  // "/Applications" with its components beside it, and `runInstaller` runs it with --install:
  // its helper installs the broker (which `launchd` starts) and starts the daemon. Neither the
  // broker nor the progress listener is started by the fixture then.
  bool wholeRoad = false;
  // The policy names an update cache (a second server whose certificate comes from the
  // intermediate the policy carries); it serves the repository and the content server is not
  // asked.
  bool updateCache = false;
  bool updateCacheFails = false;  // the update cache answers 500 to everything
  bool changedByte = false;       // the package comes with one byte changed
  bool managementServiceUp = true;
  int exchangesWithoutPolicy = 0;  // command exchanges answered without the policy first
  int toolExitStatus = 0;
  bool unsignedTool = false;  // the package holds the tool without its signature
  std::optional<std::int64_t> cancelOnState;
  bool holdUpdateService = false;  // the update service holds its reply until released
  // A fault of the update service's ("--fault" JSON: "endless", "huge-json", "drip", ...).
  std::string updateServiceFault;
  // A protected product: the tamper-protection password the installed product is locked with.
  std::optional<std::string> protectedWithPassword;
  std::vector<std::string> extraDaemonArguments;  // after --install --ui --notificationId <id>
  // Added to the daemon's environment (on the whole road: the installer's and the job
  // supervisor's, whose jobs inherit it).
  std::map<std::string, std::string> daemonEnvironment;
  // With holdUpdateService: the update service's reply is released once the daemon has logged a
  // line holding this text (empty: never released by the fixture).
  std::string releaseUpdateServiceAfter;
};

struct StateLine {
  double seconds = 0;   // since the daemon was started
  std::string channel;  // "download" or "install"
  std::int64_t state = 0;
  std::string name;
};

struct RunResult {
  int exitCode = -1;
  int signal = 0;
  double seconds = 0;
  std::vector<StateLine> states;
  std::vector<std::string> listenerLines;  // everything the listener printed, in order
};

// How the whole road's installer starts.
struct InstallerStart {
  std::vector<std::string> arguments{"--install"};  // none: a window start
  std::map<std::string, std::string> environment;   // added to the installer's (a display, ...)
  // Called once the installer runs (the window walk, a user's clicks); its end is awaited after.
  std::function<void(Process& installer)> whileRunning;
  // Called with each state as the installer's log shows it, while the installer runs (on a
  // thread of the fixture's, one state at a time, in order).
  std::function<void(const StateLine&)> onState;
};

struct FileFacts {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::vector<std::string> keys;
};

class Fixture {
 public:
  static constexpr const char* kCustomerToken = "DemoCustomer7Q2";
  static constexpr const char* kRegistrationToken = "DemoRegistration4K9";
  static constexpr const char* kBundleFolder = "/Library/Application Support/Orvane/temp_demo";
  static constexpr const char* kDaemonName = "com.orvane.bootstrap.helper";
  static constexpr const char* kConfigurationFile =
      "/Library/Application Support/Orvane/yot/config/configuration.plist";

  // `root` is an existing, empty folder that is (or becomes, through ORV_ROOT) the root prefix.
  Fixture(std::filesystem::path root, Programs programs, Scenario scenario);
  ~Fixture();
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // Builds the tree and starts the services; throws std::runtime_error naming what failed.
  void setUp();
  // The whole road: runs "Orvane Installer --install" once and waits for its end; the states are
  // the ones the installer received (from its log), the last one its final state.
  RunResult runInstaller(std::chrono::milliseconds safetyNet = std::chrono::minutes(3));
  // The same with the installer started as `start` says.
  RunResult runInstaller(const InstallerStart& start,
                         std::chrono::milliseconds safetyNet = std::chrono::minutes(3));
  // Waits until the installer's log holds a line with `text` (woken by the log's changes); false
  // when `done` is set or `safetyNet` passed first.
  bool waitForInstallerLogLine(const std::string& text, const std::atomic<bool>& done,
                               std::chrono::milliseconds safetyNet) const;
  // "/Applications/Orvane Installer.app" of the whole road.
  std::filesystem::path applicationPath() const;
  // The pid of the whole road's `launchd`, -1 without one.
  pid_t serviceManagerPid() const;
  // Runs the daemon once and waits for its end (a safety net bounds the wait).
  RunResult runDaemon(std::chrono::milliseconds safetyNet = std::chrono::minutes(3));
  // Starts the management service (when the scenario left it down) on the port the cloud
  // configuration names.
  void startManagementService();
  // Releases a held update-service reply.
  void releaseUpdateService();
  // Stops every process it started, in reverse order.
  void stop();

  std::filesystem::path path(std::string_view productPath) const;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path logFolder() const { return root_ / "logs"; }
  std::filesystem::path bundlePath() const;
  std::filesystem::path toolReportPath() const;
  std::optional<nlohmann::json> toolReport() const;
  // "/Library/Application Support/Orvane/yot/config/configuration.plist".
  std::optional<FileFacts> configurationFile() const;
  // Requests the content server and the update cache logged ("path", "status", ...).
  std::vector<nlohmann::json> contentServerRequests() const;
  std::vector<nlohmann::json> updateCacheRequests() const;
  // Every log file and the daemon's output, concatenated.
  std::string allOutput() const;
  // Tokens and passwords of the run (customer and registration tokens, the tamper password, the
  // access tokens and endpoint passwords the management service issued): none may appear in any
  // log or output. Answers the ones found.
  std::vector<std::string> secretsFoundInOutput() const;
  // The folders the download step makes.
  std::filesystem::path repositoryFolder() const;
  std::filesystem::path unpackedFolder() const;
  std::string daemonLogText() const;

 private:
  void makeTree();
  void makePKI();
  void makeRepository();
  std::filesystem::path repository() const;  // the one this scenario serves
  void startServices();
  void writePolicy();
  void writeBundle();
  void writeCloudConfiguration();
  void startServiceManager();
  void writeApplication();
  Process& start(const std::string& name, const std::string& program,
                 const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment = {});
  std::map<std::string, std::string> environment() const;
  std::string firstLine(Process& process, const std::string& what);

  std::filesystem::path root_;
  Programs programs_;
  Scenario scenario_;
  std::vector<std::unique_ptr<Process>> processes_;
  std::string sslCertFile_;
  std::string managementURL_, managementControlURL_;
  std::uint16_t managementPort_ = 0;
  std::string updateServiceURL_, updateServiceControlURL_;
  std::string contentURL_, updateCacheHost_;
  std::string updateCacheIntermediatePem_;
  std::string daemonOutput_;
  std::string tamperPassword_;
};

// Makes this process's network, host-name and mount namespaces fresh: loopback up, a veth pair
// with an address and a default route, the host name "demo-mac" and the domain
// "orvane-demo.test", so that the computer status is complete on any machine and all traffic
// stays on loopback; its own /etc/hosts (naming demo-mac) and /etc/resolv.conf (a name server on
// loopback, which refuses at once) are bind-mounted in the private mount table, so no look-up
// waits for the host's name servers. Call before starting threads that open sockets. Empty on
// success, else why it could not (not root, no unshare, no `ip`), and this process is left as it
// was or in a namespace with loopback only.
std::string enterFreshNamespaces();

}  // namespace standins::demo
