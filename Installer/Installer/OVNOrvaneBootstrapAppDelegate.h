#pragma once

// The installer application's controller: the link that launches the bootstrap daemon and
// follows it. The application installs the privileged helper tool, has it refresh the endpoint
// broker daemon and start the daemon as root from a private copy of the application, serves the
// listener the daemon reports installer states to, and reaches the daemon's controller service
// to cancel. The install flow that acts on the reported states (the window's pages and the
// command line's wait) is the subclass's: nextAction(), bootstrapDownloaderUpdate(),
// bootstrapInstallerUpdate(), finalizeShutdown().
//
// Controller state is written on the main queue; replies of the helper tool come on its
// connection's thread and move their failures to the main queue. The progress timer is a timer
// source on the main queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Installer/HelperTool/OVNInstallerHelperToolClient.h"
#include "Installer/Installer/OVNInstallationStatusProtocol.h"
#include "Shared/DownloadControllerService.h"
#include "Shared/DownloadStatusListenerService.h"
#include "Shared/OVNBootstrapConfiguration.h"
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/OVNXPCServiceHelperProtocol.h"
#include "platform/dispatch/Source.h"

// The broker daemon's bundle inside the application copy.
inline constexpr const char* kOVNOrvaneCBRBundleInApplication = "Contents/Helpers/OrvaneCBR.bundle";
// The installer status notifications whose observation removeNotification() ends.
inline constexpr const char* kOVNInstallerDeployerStartedNotification =
    "com.orvane.installer.deployer.started";
inline constexpr const char* kOVNInstallerUpdateNotification = "com.orvane.installer.update";

bool isBootstrapCompletionState(std::int64_t state);
bool isBootstrapFailureState(std::int64_t state);

class OVNOrvaneBootstrapAppDelegate
    : public DownloadStatusListenerService,
      public std::enable_shared_from_this<OVNOrvaneBootstrapAppDelegate> {
 public:
  using Configuration = std::shared_ptr<OVNBootstrapConfiguration>;
  using Proxy = std::shared_ptr<platform::xpc::RemoteProxy>;
  using StatusProxy = std::shared_ptr<OVNInstallationStatusProtocol>;

  // The timings of the link (the progress timer's period).
  struct Timing {
    std::chrono::nanoseconds progressInterval = std::chrono::milliseconds(500);
  };

  OVNOrvaneBootstrapAppDelegate(Configuration configuration, std::string mainBundlePath);
  ~OVNOrvaneBootstrapAppDelegate() override;

  // --- The daemon launch (main thread) ---

  // Installs the helper tool and starts the launch; YES when the helper was installed and the
  // copy of the application made. The rest runs in the helper's replies.
  bool launchDownloader(bool flag);
  // A new notification id, and the listener service started.
  void registerNotification();
  void removeNotification();
  void startProgressUpdate();
  void stopProgressUpdate();
  void updateProgress();
  void cancelDownload();
  void cleanupConnections();
  void clearHelper(const StatusProxy& proxy);
  bool checkExceptionForHelper(const StatusProxy& proxy);
  void handleConnectionDidDieNotification();

  // DownloadStatusListenerService (any thread): each state goes to the main queue.
  void downloadStatusUpdateWithNewStatus(std::int64_t newStatus) override;
  void installStatusUpdateWithNewStatus(std::int64_t newStatus) override;

  // --- State ---
  const Configuration& bootstrapConfiguration() const { return bootstrapConfiguration_; }
  const std::string& mainBundlePath() const { return mainBundlePath_; }
  std::string bootstrapDownloaderNotificationId() const;
  Proxy bootstrapDownloader() const;
  void setBootstrapDownloader(Proxy proxy);
  StatusProxy bootstrapInstaller() const;
  void setBootstrapInstaller(StatusProxy proxy);
  std::int64_t installerState() const { return installerState_; }
  void setInstallerState(std::int64_t state) { installerState_ = state; }
  std::int64_t currentInstallationState() const { return currentInstallationState_; }
  void setCurrentInstallationState(std::int64_t state) { currentInstallationState_ = state; }
  double progressValue() const { return progressValue_; }
  bool isIndeterminateProgress() const { return isIndeterminateProgress_; }
  bool shouldTerminate() const { return shouldTerminate_; }
  void setShouldTerminate(bool value) { shouldTerminate_ = value; }
  bool hasProgressTimer() const { return progressTimer_ != nullptr; }

  // The helper-tool client the launch uses (tests hand in their own), and the service helper the
  // listener starts on (default: the process-wide one).
  void setHelperToolClientForTesting(std::shared_ptr<OVNInstallerHelperToolClient> client);
  void setServiceHelperForTesting(std::shared_ptr<OVNXPCServiceHelperProtocol> helper);
  static void setTimingForTesting(const Timing& timing);

  // The cause of a failed installation, at the error level of the installer's log (the tagged
  // diagnostics are default-level lines; this is the line an operator filters for).
  static void logFailureCause(const std::string& cause);

 protected:
  // The install flow's operations (main thread).
  virtual void nextAction() = 0;
  virtual void bootstrapDownloaderUpdate(std::int64_t state) = 0;
  virtual void bootstrapInstallerUpdate(std::int64_t state) = 0;
  virtual void finalizeShutdown() = 0;
  // The window's busy indicator; the command line has none.
  virtual void setBusyIndicatorAnimating(bool /*animating*/) {}
  // The progress value or mode changed (main queue): the window shows it.
  virtual void progressDidChange() {}
  // The flow's progress changes (the download page's start, the downloading state).
  void setProgressValue(double value);
  void setIndeterminateProgress(bool indeterminate);

 private:
  void launchFailed(std::int64_t installerState, std::int64_t currentState);
  std::shared_ptr<OVNXPCServiceHelperProtocol> serviceHelper() const;

  const Configuration bootstrapConfiguration_;
  const std::string mainBundlePath_;
  std::shared_ptr<OVNXPCClientHelper> xpcClientHelper_;
  std::shared_ptr<OVNInstallerHelperToolClient> helperClient_;
  std::shared_ptr<OVNXPCServiceHelperProtocol> serviceHelper_;

  mutable std::mutex m_;
  std::string bootstrapDownloaderNotificationId_;
  Proxy bootstrapDownloader_;
  StatusProxy bootstrapInstaller_;

  // Main queue only.
  std::shared_ptr<platform::dispatch::Source> progressTimer_;
  std::atomic<std::int64_t> installerState_{0};
  std::atomic<std::int64_t> currentInstallationState_{0};
  std::atomic<double> progressValue_{0};
  std::atomic<bool> isIndeterminateProgress_{false};
  std::atomic<bool> shouldTerminate_{false};
  std::once_flag cleanupOnce_;
};
