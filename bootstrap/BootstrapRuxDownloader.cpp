/*
 * Wires the download controller to its collaborators and runs it. The command line is stored
 * first, parsed when the configuration is first asked for, and the result goes into the
 * controller's dependencies. All of this state sits in one object behind one mutex. A
 * configuration once made is kept, so arguments set later do not reach it.
 */
#include "bootstrap/BootstrapRuxDownloader.h"

#include <mutex>

#include "bootstrap/Timing.h"
#include "ipc/OVNXPCServiceHelper.h"

namespace {

struct Globals {
  std::mutex mutex;
  std::vector<std::string> arguments;
  std::shared_ptr<OVNBootstrapConfiguration> config;
  std::shared_ptr<DownloadController> downloader;
};

// The local static is initialized once even if several threads come first. The object is never
// deleted, so no destructor runs at exit under a thread that still uses it.
Globals& globals() {
  static Globals* g = new Globals();  // lives until the process exits
  return *g;
}

// The update-policy manager with the daemon's timing: the poll's pause is the one of
// bootstrapTiming() (3 s unless a test or the demo shortened it).
struct TimedPolicyManagerProvider : ALCPolicyManagerProviding {
  std::shared_ptr<ALCPolicyManaging> make(const std::string& endpointId,
                                          const std::string& password,
                                          const std::string& serverUrl) const override {
    ALCPolicyManager::Options options;
    // The duration passed in is ignored. The timing is read at each pause, not when the manager is
    // made.
    options.pause = [](std::chrono::nanoseconds) {
      ALCPolicyManager::defaultPause(bootstrapTiming().policyPause);
    };
    return ALCPolicyManager::init(endpointId, password, serverUrl, std::move(options));
  }
};

}  // namespace

void BootstrapRuxDownloader::setArguments(std::vector<std::string> arguments) {
  std::lock_guard lock(globals().mutex);
  globals().arguments = std::move(arguments);
}

std::shared_ptr<OVNBootstrapConfiguration> BootstrapRuxDownloader::config() {
  auto& g = globals();
  std::lock_guard lock(g.mutex);
  // Parsed under the lock, so that concurrent first callers share one object.
  if (!g.config) g.config = OVNBootstrapConfiguration::configurationForArguments(g.arguments, true);
  return g.config;
}

std::shared_ptr<DownloadController> BootstrapRuxDownloader::downloader() {
  // Called before the lock is taken: config() locks the same mutex, which is not recursive, so
  // calling it further down would deadlock.
  auto configuration = config();
  auto& g = globals();
  std::lock_guard lock(g.mutex);
  if (!g.downloader) {
    DownloadController::Dependencies d;
    d.config = configuration;
    d.xpcClientHelper = std::make_shared<ListenerClientHelper>();
    d.utilities = std::make_shared<BootstrapperUtilities>();
    d.tarn3Provider = std::make_shared<TARN3Provider>();
    d.preflightCheckerProviding = std::make_shared<PreflightCheckerProvider>(configuration);
    d.registrationProvider = std::make_shared<RegistrationProvider>();
    d.alcPolicyManagerProviding = std::make_shared<TimedPolicyManagerProvider>();
    d.registrationValuesService = std::make_shared<BootstrapService>();
    d.xpcServiceHelper = OVNXPCServiceHelper::sharedHelper();
    d.systemChecks = std::make_shared<SystemChecks>();
    // The lock is still held here, so nothing that runs during construction may call config() or
    // downloader().
    g.downloader = DownloadController::make(std::move(d));
  }
  return g.downloader;
}

int BootstrapRuxDownloader::main() {
  auto controller = downloader();
  return finishRun(*controller, [&controller] { return controller->run(); });
}
