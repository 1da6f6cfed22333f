/*
 * Runs the application's side of an installation: it gets an authorisation, installs the helper
 * tool, has it start the bootstrap daemon from a copy of the application, then follows status
 * reports and progress. registerNotification has to come before launchDownloader, whose daemon
 * arguments can carry the id made there. Helper answers and status reports reach callbacks that
 * hold the delegate weakly and pass to the main queue before they change state or call nextAction.
 * The two XPC proxies and the notification id are shared with such callbacks and guarded by m_.
 */
#include "Installer/Installer/OVNOrvaneBootstrapAppDelegate.h"

#include <filesystem>
#include <system_error>

#include "Installer/HelperTool/HelperToolConstants.h"
#include "Installer/Installer/OVNInstallerFileManager.h"
#include "Shared/OVNInstallerState.h"
#include "foundation/OrvaneDiagnostics.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UUID.h"
#include "platform/xpc/XPC.h"

namespace fs = std::filesystem;
using platform::dispatch::Queue;
using platform::foundation::Value;

namespace {

constexpr const char* kTagDebug = "install debug";
constexpr const char* kTagError = "install error";
constexpr const char* kClassName = "OVNOrvaneBootstrapAppDelegate";

// Allocated and never freed, so that code still running while the process exits can lock it.
std::mutex& timingMutex() {
  static std::mutex& m = *new std::mutex();
  return m;
}
// Hands out a plain reference, so callers must hold timingMutex for as long as they use it.
OVNOrvaneBootstrapAppDelegate::Timing& timingStorage() {
  static auto& timing = *new OVNOrvaneBootstrapAppDelegate::Timing();
  return timing;
}
OVNOrvaneBootstrapAppDelegate::Timing timing() {
  std::lock_guard lock(timingMutex());
  return timingStorage();
}

std::string pointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

}  // namespace

bool isBootstrapCompletionState(std::int64_t state) { return isCompletionState(state); }
bool isBootstrapFailureState(std::int64_t state) { return isFailureState(state); }

// The object must be owned by a shared_ptr: otherwise lock() in the callbacks gives null and they
// do nothing. No callback is set up here, because weak_from_this does not work yet during
// construction.
OVNOrvaneBootstrapAppDelegate::OVNOrvaneBootstrapAppDelegate(Configuration configuration,
                                                             std::string mainBundlePath)
    : bootstrapConfiguration_(std::move(configuration)),
      mainBundlePath_(std::move(mainBundlePath)),
      xpcClientHelper_(std::make_shared<OVNXPCClientHelper>()) {}

OVNOrvaneBootstrapAppDelegate::~OVNOrvaneBootstrapAppDelegate() {
  if (progressTimer_) progressTimer_->cancel();
}

void OVNOrvaneBootstrapAppDelegate::setTimingForTesting(const Timing& value) {
  std::lock_guard lock(timingMutex());
  timingStorage() = value;
}

void OVNOrvaneBootstrapAppDelegate::setHelperToolClientForTesting(
    std::shared_ptr<OVNInstallerHelperToolClient> client) {
  helperClient_ = std::move(client);
}

void OVNOrvaneBootstrapAppDelegate::setServiceHelperForTesting(
    std::shared_ptr<OVNXPCServiceHelperProtocol> helper) {
  serviceHelper_ = std::move(helper);
}

std::shared_ptr<OVNXPCServiceHelperProtocol> OVNOrvaneBootstrapAppDelegate::serviceHelper() const {
  if (serviceHelper_) return serviceHelper_;
  return OVNXPCServiceHelper::sharedHelper();
}

std::string OVNOrvaneBootstrapAppDelegate::bootstrapDownloaderNotificationId() const {
  std::lock_guard lock(m_);
  return bootstrapDownloaderNotificationId_;
}

OVNOrvaneBootstrapAppDelegate::Proxy OVNOrvaneBootstrapAppDelegate::bootstrapDownloader() const {
  // The caller gets its own reference, so the proxy stays alive even if the field is cleared
  // meanwhile.
  std::lock_guard lock(m_);
  return bootstrapDownloader_;
}

void OVNOrvaneBootstrapAppDelegate::setBootstrapDownloader(Proxy proxy) {
  std::lock_guard lock(m_);
  bootstrapDownloader_ = std::move(proxy);
}

OVNOrvaneBootstrapAppDelegate::StatusProxy OVNOrvaneBootstrapAppDelegate::bootstrapInstaller()
    const {
  std::lock_guard lock(m_);
  return bootstrapInstaller_;
}

void OVNOrvaneBootstrapAppDelegate::setBootstrapInstaller(StatusProxy proxy) {
  std::lock_guard lock(m_);
  bootstrapInstaller_ = std::move(proxy);
}

void OVNOrvaneBootstrapAppDelegate::launchFailed(std::int64_t installerState,
                                                 std::int64_t currentState) {
  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
  // The two numbers are stored before nextAction is called, so that it finds the failure already
  // recorded.
  Queue::main()->async([weak, installerState, currentState] {
    auto self = weak.lock();
    if (!self) return;
    self->installerState_ = installerState;
    self->currentInstallationState_ = currentState;
    self->removeNotification();
    self->nextAction();
  });
}

// True means that the helper has been asked, not that the daemon runs. Failures up to the copying
// of the bundle set the two state numbers and return false, which leaves the next step to the
// caller. Later ones come in the helper's answers and go through launchFailed.
bool OVNOrvaneBootstrapAppDelegate::launchDownloader(bool flag) {
  auto authorization = OVNInstallerHelperToolClient::acquireAuthorization();
  if (!authorization) {
    logFailureCause("The authorisation to install the helper tool was refused.");
    installerState_ = 6;
    currentInstallationState_ = 34;
    return false;
  }
  OVNInstallerHelperToolClient::pauseForTestingStage("1");

  auto client = helperClient_ ? helperClient_ : std::make_shared<OVNInstallerHelperToolClient>();
  const bool installed = client->installHelperToolUsingAuthorization(authorization);
  // Freed before the result is checked, so that both outcomes release it.
  platform::auth::AuthorizationFree(authorization, platform::auth::kAuthorizationFlagDefaults);
  if (!installed) {
    logFailureCause("The helper tool could not be installed.");
    installerState_ = 6;
    currentInstallationState_ = 1;
    return false;
  }

  if (flag || bootstrapConfiguration_->statusServer()) {
    // Has to precede the loop below, which copies the arguments for the daemon.
    bootstrapConfiguration_->setNotificationIdArgument(bootstrapDownloaderNotificationId());
  }
  Value::Array arguments;
  for (const std::string& argument : bootstrapConfiguration_->arguments()) {
    arguments.emplace_back(argument);
  }

  // Trailing slashes must go first: the parent of "/A/B.app/" would be "/A/B.app", while that of
  // "/A/B.app" is "/A", where the support folder is looked for. A lone "/" is kept.
  std::string bundle = mainBundlePath_;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  const std::string supportPath =
      fs::path(bundle).parent_path().string() + "/" + kOVNInstallerSupportFolderName;
  std::error_code code;
  // With the error code argument, a missing or unreadable path gives false instead of an
  // exception.
  const bool supportExists = fs::is_directory(supportPath, code);
  std::optional<std::string> supportFolder;
  if (supportExists) supportFolder = kOVNInstallerSupportFolderName;
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@] %@ %@", pointerText(this), kClassName,
                    "launchDownloader:", supportPath, supportExists ? "exists" : "doesn't exist");

  platform::foundation::Error copyError("", 0);
  const auto copy = OVNInstallerFileManager::pathForAccessibleCopyOfBundle(bundle, &copyError);
  if (!copy) {
    OrvaneDiagnostics(kTagError, "%@", copyError.description());
    logFailureCause("No private copy of the application could be made: " + copyError.description());
    installerState_ = 1;
    currentInstallationState_ = 1;
    return false;
  }

  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
  const std::string copyPath = *copy;
  // The launch is sent from inside this answer, so it cannot start before the update has ended
  // without an error. Both blocks own the client and a copy of the path, since launchDownloader
  // may have returned by the time they run.
  client->updateOrvaneCBRFromBundlePath(
      copyPath + "/" + kOVNOrvaneCBRBundleInApplication,
      [weak, client, copyPath, arguments = Value(std::move(arguments)),
       supportFolder](std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
          OrvaneDiagnostics(kTagError, "Unable to establish communications with XPC broker. %@",
                            *error);
          logFailureCause("Unable to establish communications with XPC broker. " + *error);
          self->launchFailed(6, 1);
          return;
        }
        client->launch(std::string(kOVNBootstrapHelperName), arguments, copyPath, supportFolder, 0,
                       // The client lives until the helper's last answer: its end would end the
                       // helper's connection, and with it the helper's job.
                       [weak, client, copyPath](bool success, std::optional<std::string> error) {
                         // Not tested at once, because after a success the copy must be deleted
                         // even when the delegate is gone.
                         auto self = weak.lock();
                         if (success) {
                           // The copy's folder goes as it is: links inside are removed, never
                           // followed.
                           std::error_code removeCode;
                           // Deletes the folder around the copy: for "/T/x/B.app" all of "/T/x"
                           // goes, so that folder must hold nothing else of use. A failure here is
                           // logged and does not count against the launch.
                           fs::remove_all(fs::path(copyPath).parent_path(), removeCode);
                           if (removeCode) {
                             OrvaneDiagnostics(kTagError,
                                               "Unable to remove temporary directory. %@",
                                               removeCode.message());
                           }
                           return;
                         }
                         logFailureCause("The helper tool did not start the bootstrap daemon: " +
                                         error.value_or("no reason given"));
                         if (self) self->launchFailed(6, 1);
                       });
      });
  return true;
}

// Called from blocks that do not capture `this`, so it has to stay static.
void OVNOrvaneBootstrapAppDelegate::logFailureCause(const std::string& cause) {
  OrvaneLogger::install().error("%{public}@", cause);
}

void OVNOrvaneBootstrapAppDelegate::registerNotification() {
  {
    std::lock_guard lock(m_);
    // Each call makes a new id. The lock ends before the service starts, so a handler that runs at
    // once can still take m_.
    bootstrapDownloaderNotificationId_ = platform::foundation::UUID().UUIDString();
  }
  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
  serviceHelper()->startServiceWithConnectionHandler(
      kOVNBootstrapdownloadStatusListnerServiceName,
      [weak](const std::shared_ptr<platform::xpc::XPCConnection>& connection) {
        // With the delegate gone nobody is left to take reports, so the answer is false. Otherwise
        // the interface and the object are set before resume, because messages may be delivered
        // from then on.
        auto self = weak.lock();
        if (!self) return false;
        connection->setExportedInterface(
            platform::xpc::XPCInterface::interfaceWithProtocol<DownloadStatusListenerService>());
        connection->setExportedObject<DownloadStatusListenerService>(self);
        connection->resume();
        return true;
      });
}

void OVNOrvaneBootstrapAppDelegate::removeNotification() {
  OVNDistributedNotificationCenter::removeObserver(this, kOVNInstallerDeployerStartedNotification);
  OVNDistributedNotificationCenter::removeObserver(this, kOVNInstallerUpdateNotification);
}

void OVNOrvaneBootstrapAppDelegate::downloadStatusUpdateWithNewStatus(std::int64_t newStatus) {
  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
  Queue::main()->async([weak, newStatus] {
    if (auto self = weak.lock()) self->bootstrapDownloaderUpdate(newStatus);
  });
}

void OVNOrvaneBootstrapAppDelegate::installStatusUpdateWithNewStatus(std::int64_t newStatus) {
  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
  Queue::main()->async([weak, newStatus] {
    if (auto self = weak.lock()) self->bootstrapInstallerUpdate(newStatus);
  });
}

void OVNOrvaneBootstrapAppDelegate::startProgressUpdate() {
  progressValue_ = 0;
  // A repeated call keeps the running timer and the indeterminate flag, but has already set the
  // progress to 0 and connects to the download controller again.
  if (!progressTimer_) {
    isIndeterminateProgress_ = true;
    auto timer = platform::dispatch::Source::timer(Queue::main());
    std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
    // The delegate owns the timer and the timer owns this block, so a strong capture would form a
    // cycle.
    timer->setEventHandler([weak] {
      if (auto self = weak.lock()) self->updateProgress();
    });
    const auto interval = timing().progressInterval;
    timer->setTimer(
        platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW, interval),
        interval);
    timer->resume();
    progressTimer_ = std::move(timer);
  }
  progressDidChange();
  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
  // The proxy is stored when the connection answers; until then cancelDownload finds none and does
  // nothing.
  xpcClientHelper_->connectService(
      kOVNBootstrapDownloadControllerServiceName,
      platform::xpc::XPCInterface::interfaceWithProtocol<DownloadControllerService>(),
      [weak](Proxy proxy) {
        if (auto self = weak.lock()) self->setBootstrapDownloader(std::move(proxy));
      });
}

void OVNOrvaneBootstrapAppDelegate::stopProgressUpdate() {
  progressValue_ = 100;
  if (progressTimer_) {
    progressTimer_->cancel();
    progressTimer_ = nullptr;
  }
  progressDidChange();
}

void OVNOrvaneBootstrapAppDelegate::setProgressValue(double value) {
  progressValue_ = value;
  progressDidChange();
}

void OVNOrvaneBootstrapAppDelegate::setIndeterminateProgress(bool indeterminate) {
  isIndeterminateProgress_ = indeterminate;
  progressDidChange();
}

void OVNOrvaneBootstrapAppDelegate::cancelDownload() {
  const auto proxy = std::dynamic_pointer_cast<DownloadControllerService>(bootstrapDownloader());
  // The cast gives null for a missing proxy and for one without this interface; the timer then
  // goes on. After a cancel the displayed progress stays where it was, unlike in
  // stopProgressUpdate, which sets 100.
  if (!proxy) return;
  proxy->cancelInstall();
  if (progressTimer_) {
    progressTimer_->cancel();
    progressTimer_ = nullptr;
  }
}

void OVNOrvaneBootstrapAppDelegate::updateProgress() {
  const auto installer = bootstrapInstaller();
  if (!installer) return;
  // Asked before checkExceptionForHelper, so that the check can also see a failure of this very
  // call.
  const std::int64_t progress = installer->getProgress();
  if (!checkExceptionForHelper(installer)) {
    currentInstallationState_ = 1;
    stopProgressUpdate();
    nextAction();
  }
  if (!bootstrapConfiguration_->quiet()) {
    // The first value above 0 ends the indeterminate display. Values up to 100 are taken as they
    // are, while 101 or more become 99.
    if (isIndeterminateProgress_ && progress > 0) isIndeterminateProgress_ = false;
    progressValue_ = progress < 101 ? static_cast<double>(progress) : 99.0;
    progressDidChange();
  }
  OrvaneDiagnostics(kTagDebug, "----- <%@>[%@.%s: Progress = %ld]", pointerText(this), kClassName,
                    "updateProgress:", static_cast<long>(progress));
}

bool OVNOrvaneBootstrapAppDelegate::checkExceptionForHelper(const StatusProxy& proxy) {
  // True stands for "no failure", and a missing proxy has none to report.
  if (!proxy) return true;
  if (const auto exception = proxy->recentException()) {
    OrvaneDiagnostics(kTagError, "Helper proxy sent exception. %@", exception->description());
    return false;
  }
  return true;
}

void OVNOrvaneBootstrapAppDelegate::clearHelper(const StatusProxy& proxy) {
  const auto installer = bootstrapInstaller();
  const char* which = !proxy ? "nil" : proxy == installer ? "installer" : "unknown";
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@] %@", pointerText(this), kClassName,
                    "clearHelper:", which);
  // The second run, on the main queue, reads the installer proxy afresh before comparing. The
  // block's copy keeps `proxy` alive until then.
  if (!Queue::main()->isCurrent()) {
    std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
    Queue::main()->async([weak, proxy] {
      if (auto self = weak.lock()) self->clearHelper(proxy);
    });
    return;
  }
  if (!proxy) return;
  setBusyIndicatorAnimating(true);
  // Just the current installer proxy is shut down; for another one the indicator merely goes on
  // and off. The service is told before the field is cleared.
  if (proxy == installer) {
    proxy->shutdownService();
    setBootstrapInstaller(nullptr);
  }
  setBusyIndicatorAnimating(false);
}

void OVNOrvaneBootstrapAppDelegate::cleanupConnections() {
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@]", pointerText(this), kClassName, "cleanupConnections");
  // Later calls do no more than log. The raw `this` is enough, since call_once runs the block
  // before it returns.
  std::call_once(cleanupOnce_, [this] {
    removeNotification();
    clearHelper(bootstrapInstaller());
  });
}

void OVNOrvaneBootstrapAppDelegate::handleConnectionDidDieNotification() {
  if (!shouldTerminate_) return;
  // A downloader without a connection counts as dead, just like one whose connection is no longer
  // valid.
  if (const auto downloader = bootstrapDownloader();
      downloader && !(downloader->connection() && downloader->connection()->isValid())) {
    setBootstrapDownloader(nullptr);
  }
  if (const auto installer = bootstrapInstaller(); installer && !installer->isProxyValid()) {
    setBootstrapInstaller(nullptr);
  }
  // Called for each notice during termination, whether or not a proxy was dropped, and last, so
  // that dead proxies are already cleared.
  finalizeShutdown();
}
