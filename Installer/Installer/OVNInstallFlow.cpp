// The install flow: the daemon's states, the window's page machine with its page actions, the
// registration wait, the summary and quitting.
#include "Installer/Installer/OVNInstallFlow.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "Installer/Installer/NSAttributedString+SizeCalculations.h"
#include "Installer/Installer/OVNInstallFlowShared.h"
#include "Installer/Installer/OVNInstallerViews.h"
#include "Shared/OVNInstallerState.h"
#include "Shared/OVNTamperProtection.h"
#include "foundation/OrvaneDiagnostics.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/PropertyList.h"
#include "platform/log/Sink.h"
#include "platform/ui/Application.h"
#include "platform/ui/Resources.h"

namespace fs = std::filesystem;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::foundation::Value;

namespace ovn_install_flow {

// Guards the wait timing, the preflight factory and the launcher below. Like them it is allocated
// once and never deleted, so a queue or thread still running while the process exits does not meet
// a destroyed object. std::mutex is not recursive: nothing that may call a setter can run while it
// is held.
std::mutex& settingsMutex() {
  static std::mutex& m = *new std::mutex();
  return m;
}
OVNInstallFlow::WaitTiming& waitTimingStorage() {
  static auto& t = *new OVNInstallFlow::WaitTiming();
  return t;
}
OVNInstallFlow::PreflightFactory& preflightFactoryStorage() {
  static auto& f = *new OVNInstallFlow::PreflightFactory();
  return f;
}
OVNInstallFlow::Launcher& launcherStorage() {
  static auto& l = *new OVNInstallFlow::Launcher();
  return l;
}
std::string& knowledgeBaseHostStorage() {
  static auto& h = *new std::string(kOVNDefaultKnowledgeBaseHost);
  return h;
}
std::atomic<int>& tamperAttempts() {
  static std::atomic<int> count{0};
  return count;
}
std::atomic<int>& shutdownFirings() {
  static std::atomic<int> count{0};
  return count;
}

std::string pointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// The standard error log: one line each.
void consoleLog(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Success and failure share the target fields and differ only in the last character of the ID (E
// or D) and in subType (1 or 2).
OVNDistributedNotificationCenter::UserInfo tamperEvent(bool success) {
  return {{"ID", success ? "194BD1A1AE2748b9B30338C69EB51C7E" : "194BD1A1AE2748b9B30338C69EB51C7D"},
          {"subType", success ? "1" : "2"},
          {"tamperTarget", "Zel Uninstall"},
          {"tamperTargetType", "uninstall"}};
}

std::string installerLogLocation() {
  std::error_code code;
  // The journal is named only when the log is not going to standard error and the journal's socket
  // exists. With an error code passed, a missing or unreadable path makes is_socket() answer false
  // instead of throwing.
  if (!platform::log::sendsToStandardError() &&
      fs::is_socket(platform::log::kJournalSocket, code)) {
    return "journalctl -t \"Orvane Installer\" (the installer's log; \"install error\" marks its "
           "error lines)";
  }
  return "the installer's standard error (its log; \"install error\" marks its error lines)";
}

}  // namespace ovn_install_flow

using namespace ovn_install_flow;

// --- Settings of the class ---

void OVNInstallFlow::setWaitTimingForTesting(const WaitTiming& timing) {
  std::lock_guard lock(settingsMutex());
  waitTimingStorage() = timing;
}

void OVNInstallFlow::setPreflightFactoryForTesting(PreflightFactory factory) {
  std::lock_guard lock(settingsMutex());
  preflightFactoryStorage() = std::move(factory);
}

void OVNInstallFlow::setLauncherForTesting(Launcher launcher) {
  std::lock_guard lock(settingsMutex());
  launcherStorage() = std::move(launcher);
}

bool OVNInstallFlow::launch() {
  // The launcher is copied under the lock and called after it is released, so one that takes long
  // does not hold up other users of the settings, and one that calls a setter itself does not
  // deadlock. An empty launcher means the real downloader.
  Launcher launcher;
  {
    std::lock_guard lock(settingsMutex());
    launcher = launcherStorage();
  }
  return launcher ? launcher(*this) : launchDownloader(true);
}

int OVNInstallFlow::failedTamperPasswordAttempts() { return tamperAttempts(); }

OVNInstallFlow::OVNInstallFlow(Configuration configuration, std::string mainBundlePath)
    : OVNOrvaneBootstrapAppDelegate(std::move(configuration), std::move(mainBundlePath)) {
  // Two states run side by side: the installation state, which decides where nextAction() goes and
  // what the summary says, and the installer state, which holds what the daemon last reported for
  // the install phase.
  setCurrentInstallationState(OVNInstallerStateSetup);
  setInstallerState(OVNInstallerStatePreparing);
  bundle_ = platform::foundation::Bundle::bundleWithPath(this->mainBundlePath());
  if (bundle_) {
    if (const auto info = platform::foundation::readPropertyListFile(bundle_->bundlePath() +
                                                                     "/Contents/Info.plist")) {
      if (const Value* host = info->objectForKey(kOVNKnowledgeBaseHostKey);
          host && host->asString()) {
        OVNLinkUtilities::setKnowledgeBaseHost(*host->asString());
      }
    }
  }
}

OVNInstallFlow::~OVNInstallFlow() {
  // The observer is registered under this pointer, so it must be gone before the memory is. Blocks
  // already queued hold weak pointers and find nothing to call.
  if (observing_) OVNDistributedNotificationCenter::removeObserver(this);
  if (shutdownTimer_) shutdownTimer_->cancel();
}

void OVNInstallFlow::setRegistrationStatusReaderForTesting(RegistrationStatusReader reader) {
  registrationStatus_ = std::move(reader);
}

void OVNInstallFlow::setTerminateHandler(std::function<void()> handler) {
  terminateHandler_ = std::move(handler);
}

bool OVNInstallFlow::quiet() const { return bootstrapConfiguration()->quiet(); }

std::string OVNInstallFlow::localized(const std::string& english) const {
  if (!bundle_) return english;
  return platform::ui::localizedString(*bundle_, english);
}

std::optional<std::string> OVNInstallFlow::document(const std::string& name) const {
  if (!bundle_) return std::nullopt;
  return platform::ui::richTextNamed(*bundle_, name);
}

void OVNInstallFlow::makePreflight() {
  // The checks use preflight_ without a null test, so this has to run before the first page is
  // entered. The factory is copied out of the lock for the same reason as the launcher in
  // launch().
  PreflightFactory factory;
  {
    std::lock_guard lock(settingsMutex());
    factory = preflightFactoryStorage();
  }
  preflight_ = factory
                   ? factory(bundle_, bootstrapConfiguration())
                   : OVNBootstrapPreflight::initWithMainBundle(bundle_, bootstrapConfiguration());
  productType_ = preflight_->determineProductType();
  assignedProducts_ = preflight_->assignedProducts();
}

// --- Daemon states ---

void OVNInstallFlow::bootstrapDownloaderUpdate(std::int64_t state) {
  const RefreshOnReturn refresh{this};
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%s: Updating notification with state: %s (%ld)]",
                    pointerText(this), kClassName,
                    "bootstrapDownloaderUpdate:", getNameForState(state), static_cast<long>(state));
  // Stored before any check is called: checkForConfigFileError(), checkForValidAssignedProducts()
  // and checkFailureState() recognise a failed download by reading this field, not by an argument.
  downloaderState_ = state;
  if (isCompletionState(state)) {
    if (!isFailureState(state)) {
      setCurrentInstallationState(OVNInstallerStateDownloaded);
    } else if (state == OVNInstallerStateUserCancelled) {
      setCurrentInstallationState(OVNInstallerStateUserCancelled);
    } else {
      OrvaneDiagnostics(kTagError, "Received failure notification: (%ld)",
                        static_cast<long>(state));
      logFailureCause(std::string("The bootstrap daemon's download phase failed: ") +
                      getNameForState(state) + " (" + std::to_string(state) + ").");
      // Unlike the install phase, a failed download keeps the daemon's own state, so the summary
      // can name it.
      setCurrentInstallationState(state);
      if (state == OVNInstallerStateExternalFileMissing) {
        checkForConfigFileError();
      } else if (state == OVNInstallerStateInvalidProductCombination) {
        checkForValidAssignedProducts();
      } else {
        checkFailureState();
      }
    }
    stopProgressUpdate();
    // Moves the download page on: to the install page after a success, to the summary after a
    // failure. When checkFailureState() has already gone to the summary, as for state 43, this
    // call finds that page with no button pressed and does nothing.
    nextAction(false);
    return;
  }
  if (!quiet()) {
    // A state without a case leaves the text of an earlier one standing.
    switch (state) {
      case 11:
      case 41:
        model_.progressText = localized("Connecting...");
        break;
      case 50:
        model_.progressText = localized("Registering...");
        break;
      case 14:
        setIndeterminateProgress(true);
        model_.progressText = localized("Downloading...");
        break;
      case 23:
        model_.downloadSizeText.reset();
        model_.progressText = localized("Verifying...");
        break;
      case 25:
        model_.downloadSizeText.reset();
        model_.progressText = localized("Preparing download, this may take several minutes...");
        break;
      default:
        break;
    }
  }
  // Every unfinished state becomes this one, which is what lets a click on the download page reach
  // the cancel question in nextAction().
  setCurrentInstallationState(OVNInstallerStateDownloading);
}

void OVNInstallFlow::bootstrapInstallerUpdate(std::int64_t state) {
  const RefreshOnReturn refresh{this};
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%s: Updating notification with state: %s (%ld)]",
                    pointerText(this), kClassName,
                    "bootstrapInstallerUpdate:", getNameForState(state), static_cast<long>(state));
  // The daemon's exact state is kept here and in the log, while the installation state is reduced
  // to Installed, Failed or Installing. nextAction() leaves the install page only for the first
  // two, so passing on a more precise failure state would leave the window stuck there.
  setInstallerState(state);
  if (isCompletionState(state)) {
    if (!isFailureState(state)) {
      setCurrentInstallationState(OVNInstallerStateInstalled);
    } else {
      OrvaneDiagnostics(kTagError, "Received failure notification: (%ld)",
                        static_cast<long>(state));
      logFailureCause(std::string("The bootstrap daemon's install phase failed: ") +
                      getNameForState(state) + " (" + std::to_string(state) + ").");
      setCurrentInstallationState(OVNInstallerStateFailed);
    }
    endInstallation();
    return;
  }
  setCurrentInstallationState(OVNInstallerStateInstalling);
}

void OVNInstallFlow::endInstallation() {
  stopProgressUpdate();
  clearHelper(bootstrapInstaller());
  nextAction(false);
}

// --- Window ---

void OVNInstallFlow::awakeFromNib(std::shared_ptr<platform::ui::Window> window) {
  // Window and preflight come first because the introduction and the system check both call the
  // preflight, and the system check starts as soon as its page is entered further down.
  window_ = std::move(window);
  makePreflight();
  // The introduction's content, from the assigned products and the cloud configuration.
  OVNProductImages images;
  if (bundle_) {
    images.imageOrvaneSheild = platform::ui::imageNamed(*bundle_, "ico_orvane_sheild");
    images.imageEnduserProtection = platform::ui::imageNamed(*bundle_, "ico_enduser_protection");
    images.imageDeviceEncryption = platform::ui::imageNamed(*bundle_, "ico_device_encryption");
    images.imageXDR = platform::ui::imageNamed(*bundle_, "ico_xdr");
    images.imageKTW = platform::ui::imageNamed(*bundle_, "ico_ktw");
    images.imageZTNA = platform::ui::imageNamed(*bundle_, "ico_ztna");
  }
  introductionPage_ = std::make_shared<OVNIntroductionPage>(
      images, [this](const std::string& english) { return localized(english); });
  {
    const auto cloud = preflight_->cloudConfig();
    // desired points at a value held by cloud, so the page must be filled before this block ends.
    // It stays null without a cloud configuration or without that key.
    const Value* desired = nullptr;
    if (cloud) {
      if (const auto it = cloud->find("DesiredFeatures")) desired = it;
    }
    // The window's place for it; without a window of ours the page still has a place to live
    // (and be looked at).
    if (installerWindow_) {
      introductionContainer_ = installerWindow_->introductionContainer();
    } else if (!introductionContainer_) {
      introductionContainer_ =
          std::make_shared<platform::ui::View>(platform::ui::Rect::make(0, 0, 560, 270));
    }
    introductionPage_->displayIntroduction(static_cast<std::uint64_t>(assignedProducts_), desired,
                                           preflight_->isCrossGradeInstalled(),
                                           *introductionContainer_);
  }
  // This runs the system check at once. A pass goes on through nextActionSoon(), that is by way of
  // the main queue, so on the main thread the rest of this method is done before the next page is
  // entered.
  setCurrentProgressViewState(kSystemCheck);
  if (!observing_) {
    observing_ = true;
    std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
    OVNDistributedNotificationCenter::addObserver(
        this,
        [weak](const OVNDistributedNotificationCenter::Notification& notification) {
          // The key is read out of the notification first, as the notification is only borrowed
          // for this call; the handling then moves to the main queue. The pointer stays weak in
          // both blocks, so a pending notification does not keep the flow alive.
          auto key = OVNDistributedNotificationCenter::userInfoString(
              notification, kZelGlobalSettingsKeyModified);
          Queue::main()->async([weak, key] {
            if (auto self = std::static_pointer_cast<OVNInstallFlow>(weak.lock())) {
              self->handleGlobalSettingsDidChange(key);
            }
          });
        },
        std::string(kZelGlobalSettingsDidChangeNotification));
  }
  model_.shouldHideRegistrationStatusIconImage = true;
  model_.shouldHideRegistrationBusyIndicator = true;
  model_.shouldAnimateRegistrationBusyIndicator = false;
  model_.shouldHidePolicyBusyIndicator = true;
  model_.shouldAnimatePolicyBusyIndicator = false;
  model_.shouldHidePolicyStatusIconImage = true;
  model_.shouldHideRegistrationStatus = true;
}

void OVNInstallFlow::setCurrentProgressViewState(std::int32_t page) {
  const RefreshOnReturn refresh{this};
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@] (%d)", pointerText(this), kClassName,
                    "setCurrentProgressViewState:", page);
  if (page == currentProgressViewState_) return;
  // Set before the action runs, because actions call back into nextAction(), which switches on
  // this field. A configuration check that passes, for instance, enters the cross-grade and
  // product checks before this call returns.
  currentProgressViewState_ = page;
  switch (page) {
    case kIntroduction:
      model_.shouldEnableNextActionButton = true;
      break;
    case kDownload:
      startDownload();
      break;
    case kInstall:
      startInstall();
      break;
    case kSummary:
      displaySummary();
      break;
    case kSystemCheck:
      model_.shouldAnimateBusyIndicator = true;
      model_.shouldEnableNextActionButton = false;
      if (!preflight_->systemIsCompatible()) {
        setCurrentInstallationState(OVNInstallerStateIncompatibleSystem);
      }
      handleVerificationResult(preflight_->incompatibleSpecifications());
      break;
    case kConfigurationCheck:
      model_.shouldAnimateBusyIndicator = true;
      model_.shouldEnableNextActionButton = false;
      checkForConfigFileError();
      break;
    case kCrossGradeCheck:
      model_.shouldAnimateBusyIndicator = true;
      verifyCrossGrade();
      break;
    case kRegistration:
      displayRegistrationStatus();
      break;
    case kFolderSecurityCheck:
      model_.shouldAnimateBusyIndicator = true;
      model_.shouldEnableNextActionButton = false;
      checkKeyFilePermissions();
      break;
    case kProductAssignmentCheck:
      model_.shouldAnimateBusyIndicator = true;
      model_.shouldEnableNextActionButton = false;
      checkForValidAssignedProducts();
      break;
    default:
      break;
  }
}

void OVNInstallFlow::nextActionSoon() {
  // Posting the step lets the current page action and its callers finish before the next page
  // starts. If the flow is destroyed in the meantime the step is dropped.
  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
  Queue::main()->async([weak] {
    if (auto self = std::static_pointer_cast<OVNInstallFlow>(weak.lock())) self->nextAction(false);
  });
}

void OVNInstallFlow::nextAction(bool fromButton) {
  // A successful run goes through system check, folder security, configuration, cross-grade,
  // product assignment, introduction, download and install, then to registration or straight to
  // the summary. A quiet run has no pages and stops here. fromButton tells a click from a step
  // taken by the flow itself, and only a click may quit from the registration page or the summary.
  if (quiet()) return;
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@] (%d)", pointerText(this), kClassName,
                    "nextAction:", currentProgressViewState_);
  const std::int64_t s = currentInstallationState();
  switch (currentProgressViewState_) {
    case kIntroduction:
      if (!preflight_->isTamperPasswordRequired()) {
        setCurrentProgressViewState(kDownload);
      } else if (OVNTamperProtection::checkTamperPassword(
                     bootstrapConfiguration()->tamperPassword())) {
        sendTamperProtectionSuccessNotification();
        setCurrentProgressViewState(kDownload);
      } else {
        displayTamperProtectionSheet();
      }
      break;
    case kDownload:
      // Tested ahead of isFailureState(), so a refused authorization returns to the introduction,
      // where the download can be tried again, and does not end in the summary.
      if (s == OVNInstallerStateAuthorizationFailed) {
        setCurrentProgressViewState(kIntroduction);
      } else if (s == OVNInstallerStateDownloaded) {
        // While the cancel question is open a finished download stays on this page, so
        // installation does not start behind it.
        if (!isWaitingForUserInput_) setCurrentProgressViewState(kInstall);
      } else if (isFailureState(s)) {
        setCurrentProgressViewState(kSummary);
      } else if (s == OVNInstallerStateDownloading || s == OVNInstallerStateSetup) {
        displayCancelAlert();
      }
      break;
    case kInstall:
      if (s == OVNInstallerStateInstalled) {
        // The status may have been set while the install was still running, so it is read here
        // instead of waiting for a change. If neither the reader nor the client gives a value it
        // stays empty and the registration page takes over.
        std::optional<std::string> status;
        if (registrationStatus_) {
          status = registrationStatus_();
        } else {
          if (!yotSettings_)
            yotSettings_ = ZelGlobalSettingsClient::yotSettingsClientWithDelegate(nullptr);
          if (yotSettings_) status = yotSettings_->stringForKey(kOVNYotRegistrationStatus);
        }
        OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@]. registration status: %@", pointerText(this),
                          kClassName, "nextAction:", status.value_or(""));
        if (status == "policy received") {
          model_.installationStatusText = localized("Software installed");
          // Has to precede the page change: it sets Configured, the state the summary needs to
          // report success.
          policyReceivedRegistrationStatus();
          setCurrentProgressViewState(kSummary);
        } else {
          setCurrentProgressViewState(kRegistration);
        }
      } else if (s == OVNInstallerStateFailed) {
        setCurrentProgressViewState(kSummary);
      }
      break;
    case kSummary:
      if (fromButton) quitApplication();
      break;
    case kSystemCheck:
      setCurrentProgressViewState(kFolderSecurityCheck);
      break;
    case kConfigurationCheck:
      setCurrentProgressViewState(kCrossGradeCheck);
      break;
    case kCrossGradeCheck:
      setCurrentProgressViewState(kProductAssignmentCheck);
      break;
    case kRegistration:
      if (fromButton) quitApplication();
      // handleYotRegistrationStatusChange() has set Configured by the time it calls this method,
      // so the page closes by itself when the policy arrives.
      if (s == OVNInstallerStateConfigured) setCurrentProgressViewState(kSummary);
      break;
    case kFolderSecurityCheck:
      setCurrentProgressViewState(kConfigurationCheck);
      break;
    case kProductAssignmentCheck:
      setCurrentProgressViewState(kIntroduction);
      break;
    default:
      break;
  }
}

void OVNInstallFlow::failCheck(void (OVNInstallFlow::*alert)()) {
  // The alert is also stored as a member pointer, so that alertIconClicked() can show the same one
  // again. Flag and pointer are set before it opens.
  model_.shouldShowVerificationAlertIcon = true;
  model_.alertIconAction = alert;
  (this->*alert)();
}

void OVNInstallFlow::handleVerificationResult(const Value::Array& specifications) {
  model_.shouldAnimateBusyIndicator = false;
  if (!specifications.empty()) {
    OrvaneDiagnostics(kTagError, "Incompatible System");
    logFailureCause("The system does not meet the minimum requirements.");
    failCheck(&OVNInstallFlow::displayVerificationAlert);
    return;
  }
  OrvaneDiagnostics(kTagInfo, "System verified");
  nextActionSoon();
}

void OVNInstallFlow::checkKeyFilePermissions() {
  model_.shouldAnimateBusyIndicator = false;
  // The folder page covers two checks: secure folders lead on to the umask check, and only when
  // both pass does the flow move on. A failure sets its own state before the alert, so that the
  // summary can name it.
  if (preflight_->filePermissionIsSecure()) {
    checkSystemUmaskConfiguration();
    return;
  }
  OrvaneDiagnostics(kTagError, "Stopping installation.");
  logFailureCause("Insecure ownership or permissions on system folders: " +
                  preflight_->insecureDirectoriesMessage().value_or(""));
  setCurrentInstallationState(OVNInstallerStatePathInsecure);
  failCheck(&OVNInstallFlow::displayInsecureFileSystemAlert);
}

void OVNInstallFlow::checkSystemUmaskConfiguration() {
  model_.shouldAnimateBusyIndicator = false;
  if (preflight_->systemUmaskIsCorrect()) {
    nextActionSoon();
    return;
  }
  OrvaneDiagnostics(kTagError, "Stopping installation.");
  logFailureCause("The system umask is misconfigured: " +
                  preflight_->misconfiguredSystemUmaskMessage().value_or(""));
  setCurrentInstallationState(OVNInstallerStateUmaskMisconfigured);
  failCheck(&OVNInstallFlow::displayMisconfiguredSystemUmaskAlert);
}

void OVNInstallFlow::checkForConfigFileError() {
  // Called both by the configuration page and after a failed download. The daemon can miss a file
  // that the preflight found, so its state is tested too; otherwise the second caller would be
  // sent on as if nothing were wrong.
  if (!preflight_->isCloudConfigFileMissing() &&
      downloaderState_ != OVNInstallerStateExternalFileMissing) {
    model_.shouldHideSecondaryActionButton = false;
    // nextAction() runs the pages that follow inside this call, and they switch the busy indicator
    // on again. That is why it is switched off afterwards and not before.
    nextAction(false);
    model_.shouldAnimateBusyIndicator = false;
    return;
  }
  OrvaneDiagnostics(kTagError,
                    "The required values for installation were missing. These values are "
                    "specified in the OrvaneCloudConfig.plist and are overridden with the values "
                    "supplied on the command line. The installer cannot continue. Values "
                    "required: %@, %@, %@. Path: %@",
                    "RegistrationServerURL", "Products", "CustomerToken",
                    preflight_->cloudConfigPath());
  // lexically_normal() folds the ".." by text alone, without touching the disk: a bundle at
  // /a/Installer.app gives /a/Orvane Installer Components/OrvaneCloudConfig.plist.
  OrvaneDiagnostics(
      kTagError,
      "The required configuration file OrvaneCloudConfig.plist is missing from the "
      "Orvane Installer Components folder. The installer cannot continue. Path: %@",
      (fs::path(mainBundlePath()) / "../Orvane Installer Components/OrvaneCloudConfig.plist")
          .lexically_normal()
          .string());
  logFailureCause("The cloud configuration (OrvaneCloudConfig.plist) is missing or incomplete: " +
                  preflight_->cloudConfigPath());
  setCurrentInstallationState(OVNInstallerStateExternalFileMissing);
  failCheck(&OVNInstallFlow::displayMissingFileAlert);
  model_.shouldAnimateBusyIndicator = false;
}

void OVNInstallFlow::verifyCrossGrade() {
  const bool crossgrade = preflight_->checkCrossgrade();
  const bool installed = preflight_->isCurrentProductInstalled();
  // checkCrossgrade() answers true when nothing incompatible is installed. A false answer wins
  // over the second one: with both an incompatible product and this product present, the
  // cross-grade alert is shown and not the reinstall alert.
  if (crossgrade && !installed) {
    model_.shouldHideSecondaryActionButton = false;
    nextAction(false);
  } else if (!crossgrade) {
    logFailureCause("An incompatible product is installed.");
    failCheck(&OVNInstallFlow::displayCrossGradeAlert);
  } else {
    logFailureCause("The product is already installed.");
    failCheck(&OVNInstallFlow::displayReinstallAlert);
  }
  model_.shouldAnimateBusyIndicator = false;
}

void OVNInstallFlow::checkForValidAssignedProducts() {
  model_.shouldAnimateBusyIndicator = false;
  // Nothing is examined here: the page passes unless the daemon has reported the combination as
  // invalid. So the walk to the introduction goes through, and the alert appears when
  // bootstrapDownloaderUpdate() calls again after the daemon's answer.
  if (downloaderState_ != OVNInstallerStateInvalidProductCombination) {
    nextActionSoon();
    return;
  }
  OrvaneDiagnostics(kTagError, "Installation failed with: %s (%ld).",
                    getNameForState(downloaderState_), static_cast<long>(downloaderState_));
  setCurrentInstallationState(OVNInstallerStateInvalidProductCombination);
  failCheck(&OVNInstallFlow::displayInvalidAssignedProductsAlert);
}

void OVNInstallFlow::checkFailureState() {
  const std::int64_t d = downloaderState_;
  if (d == 43 || d == 40) {
    OrvaneDiagnostics(kTagError, "Installation failed with: %s (%ld).", getNameForState(d),
                      static_cast<long>(d));
    setCurrentInstallationState(d);
    // The command line has no pages: the state is all it reports.
    if (quiet()) return;
    displaySummary();
    setCurrentProgressViewState(kSummary);
    model_.shouldEnableNextActionButton = true;
    model_.shouldAnimateBusyIndicator = false;
  } else if (d == 39) {
    OrvaneDiagnostics(kTagError,
                      "The specified values for installation were missing or incorrect. These "
                      "values are specified in the OrvaneCloudConfig.plist and are overridden "
                      "with the values supplied on the command line.");
    setCurrentInstallationState(39);
    failCheck(&OVNInstallFlow::displayInvalidConfigFileAlert);
    model_.shouldAnimateBusyIndicator = false;
  } else {
    model_.shouldHideSecondaryActionButton = false;
    nextAction(false);
    model_.shouldAnimateBusyIndicator = false;
  }
}

void OVNInstallFlow::alertSheetClosed() {
  // Called directly as well as through the page change, because setCurrentProgressViewState()
  // returns early when the summary is already shown. On a first entry the summary is built twice,
  // and loggedEnd_ keeps that to one log line.
  displaySummary();
  setCurrentProgressViewState(kSummary);
  model_.shouldEnableNextActionButton = true;
}

void OVNInstallFlow::startDownload() {
  // Registered before the launch so that the daemon's first state is not missed, and undone if the
  // launch fails.
  registerNotification();
  if (!launch()) {
    removeNotification();
    nextAction(false);
    return;
  }
  // Clears the state of an earlier attempt, which the checks would otherwise read as a failure of
  // this one.
  downloaderState_ = OVNInstallerStatePreparing;
  startProgressUpdate();
  model_.progressViewText = document("InstallationProgressDownloading");
  model_.progressText = localized("Connecting...");
  model_.downloadSizeText.reset();
  setProgressValue(0);
  model_.shouldAnimateProgressBar = true;
  model_.shouldHideSecondaryActionButton = true;
  model_.nextActionButtonTitle = localized("Cancel");
}

void OVNInstallFlow::startInstall() {
  // Nothing is started here: the method prepares the page, and bootstrapInstallerUpdate() moves it
  // on. Both buttons are hidden because an install cannot be cancelled, in line with terminate(),
  // which ignores a request on this page.
  model_.shouldHideSecondaryActionButton = true;
  model_.shouldHideNextActionButton = true;
  setProgressValue(0);
  model_.progressText = localized("Installing...");
  model_.downloadSizeText.reset();
  model_.progressViewText = document("InstallationProgressInstalling");
  startProgressUpdate();
}

void OVNInstallFlow::displayRegistrationStatus() {
  model_.shouldHideNextActionButton = false;
  model_.nextActionButtonTitle = localized("Quit");
  model_.shouldHideSecondaryActionButton = true;
  model_.installationStatusText = localized("Software installed");
  model_.shouldHideRegistrationBusyIndicator = false;
  model_.shouldAnimateRegistrationBusyIndicator = true;
  model_.shouldHideRegistrationStatusIconImage = true;
  model_.registrationStatusIconImage = "ico_st_error";
  model_.registrationStatusText = localized("Registering with Orvane Conclave");
  model_.shouldHidePolicyBusyIndicator = true;
  model_.shouldAnimatePolicyBusyIndicator = false;
  model_.shouldHidePolicyStatusIconImage = true;
  model_.policyStatusIconImage = "ico_st_error";
  model_.policyStatusText = localized("Waiting for configuration");
  model_.policyStatusLabelDisabled = true;
  model_.kbaInfoText = localized("Further information is available in ") + "KBA " +
                       std::to_string(kOVNKBARegistration);
  model_.kbaInfoLink = OVNLinkUtilities::addressTemplateForKBA(kOVNKBARegistration);
  // Comes last, because a status that is already stored overrides the waiting texts set above. No
  // notification would follow for a value that changed before the page opened.
  handleYotRegistrationStatusChange();
}

void OVNInstallFlow::handleGlobalSettingsDidChange(const std::optional<std::string>& modifiedKey) {
  if (modifiedKey != kOVNYotRegistrationStatus) return;
  // After a failed install a late status must not turn the state into Configured, or a summary
  // built afterwards would report success.
  if (currentInstallationState() == OVNInstallerStateFailed) return;
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@]. key: %@", pointerText(this), kClassName,
                    "handleGlobalSettingsDidChange:", *modifiedKey);
  handleYotRegistrationStatusChange();
}

bool OVNInstallFlow::handleYotRegistrationStatusChange() {
  // Returns true only for one of the four known status values; a missing client, no value or
  // another text leaves the indicators and texts as they are.
  const RefreshOnReturn refresh{this};
  std::optional<std::string> value;
  if (registrationStatus_) {
    value = registrationStatus_();
  } else {
    if (!yotSettings_)
      yotSettings_ = ZelGlobalSettingsClient::yotSettingsClientWithDelegate(nullptr);
    if (!yotSettings_) return false;
    value = yotSettings_->stringForKey(kOVNYotRegistrationStatus);
  }
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@]. registration status: %@", pointerText(this),
                    kClassName, "handleYotRegistrationStatusChange", value.value_or("(null)"));
  if (value == "registered") {
    endpointRegisteredRegistrationStatus();
    model_.shouldHidePolicyBusyIndicator = false;
    model_.shouldAnimatePolicyBusyIndicator = true;
    model_.shouldHidePolicyStatusIconImage = true;
    model_.policyStatusLabelDisabled = false;
    return true;
  }
  // Neither failure text changes the installation state, so the registration page stays open and a
  // later status can still replace what it shows.
  if (value == "registeration failed") {
    model_.shouldAnimateRegistrationBusyIndicator = false;
    model_.shouldHideRegistrationBusyIndicator = true;
    model_.shouldHideRegistrationStatusIconImage = false;
    model_.registrationStatusIconImage = "ico_st_cancel";
    model_.registrationStatusText = localized("Failed to register with Orvane Conclave");
    return true;
  }
  if (value == "policy received") {
    policyReceivedRegistrationStatus();
    // On the registration page this leads to the summary. If the policy arrives during the
    // install, nextAction() does nothing for Configured, and the status is read again once the
    // daemon reports the install as finished.
    nextAction(false);
    return true;
  }
  if (value == "policy receiving failed") {
    endpointRegisteredRegistrationStatus();
    model_.shouldAnimatePolicyBusyIndicator = false;
    model_.shouldHidePolicyBusyIndicator = true;
    model_.shouldHidePolicyStatusIconImage = false;
    model_.policyStatusIconImage = "ico_st_cancel";
    model_.policyStatusText = localized("Failed to receive configuration");
    return true;
  }
  return false;
}

void OVNInstallFlow::endpointRegisteredRegistrationStatus() {
  model_.shouldAnimateRegistrationBusyIndicator = false;
  model_.shouldHideRegistrationBusyIndicator = true;
  model_.shouldHideRegistrationStatusIconImage = false;
  model_.registrationStatusIconImage = "ico_st_success";
  model_.registrationStatusText = localized("Registered with Orvane Conclave");
}

void OVNInstallFlow::policyReceivedRegistrationStatus() {
  endpointRegisteredRegistrationStatus();
  model_.shouldAnimatePolicyBusyIndicator = false;
  model_.shouldHidePolicyBusyIndicator = true;
  model_.shouldHidePolicyStatusIconImage = false;
  model_.policyStatusIconImage = "ico_st_success";
  model_.policyStatusText = localized("Received configuration");
  setCurrentInstallationState(OVNInstallerStateConfigured);
}

void OVNInstallFlow::displaySummary() {
  const std::int64_t s = currentInstallationState();
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@ (%ld)]", pointerText(this), kClassName, "displaySummary",
                    static_cast<long>(s));
  model_.shouldHideNextActionButton = false;
  model_.nextActionButtonTitle = localized("Quit");
  model_.shouldHideSecondaryActionButton = true;
  std::string body;
  // Only Configured counts as success and UserCancelled as a cancellation. Any other state, even
  // Installed, gets the failure text, so the state must be settled before the summary is shown.
  if (s == OVNInstallerStateUserCancelled) {
    body = "InstallationSummaryCancelled";
    model_.summaryIconImage = "ico_st_cancel";
  } else if (s == OVNInstallerStateConfigured) {
    body = "InstallationSummarySuccess";
    model_.summaryIconImage = "ico_st_success";
    model_.shouldHideRegistrationStatus = false;
  } else {
    body = "InstallationSummaryInstallFailed";
    model_.summaryIconImage = "ico_st_error";
    model_.shouldHideRegistrationStatusIconImage = true;
    model_.shouldHidePolicyStatusIconImage = true;
  }
  model_.summaryBodyText = document(body);
  // What the run ended with, and where its details are (a cancellation says it in its body).
  model_.summaryStatusText.clear();
  if (s != OVNInstallerStateConfigured && s != OVNInstallerStateUserCancelled) {
    const std::string state = std::string(getNameForState(s)) + " (" + std::to_string(s) + ").";
    const std::string ended = isFailureState(s)
                                  ? localized("Installation failed with: ") + state
                                  : localized("The installation did not complete: ") + state;
    // Once per end (the summary is entered twice after a check's alert).
    if (loggedEnd_ != s) logFailureCause(ended);
    loggedEnd_ = s;
    model_.summaryStatusText = ended + "\n" + localized("Details: ") + installerLogLocation();
  }
  // Runs each time the summary is built and again when quitting, so it must tolerate being
  // repeated and being called from a background queue.
  cleanupConnections();
}

// --- Quitting ---

void OVNInstallFlow::quitApplication() {
  // With a helper still connected the first call ends here with false, and the shutdown timer
  // calls again through finalizeShutdown() once the helpers are gone.
  if (applicationShouldTerminate()) {
    if (terminateHandler_) {
      terminateHandler_();
    } else {
      platform::ui::Application::stop();
    }
  }
}

void OVNInstallFlow::terminate() {
  const RefreshOnReturn refresh{this};
  // A quit request is ignored during the install, becomes the cancel question during a download,
  // and goes to quitApplication() on the other pages.
  if (currentProgressViewState_ == kInstall) return;
  if (currentProgressViewState_ == kDownload) {
    // Asked again while the confirmation is open: that one answers it.
    if (!isWaitingForUserInput_) displayCancelAlert();
    return;
  }
  quitApplication();
}

void OVNInstallFlow::alertIconClicked() {
  if (model_.alertIconAction) (this->*model_.alertIconAction)();
}

bool OVNInstallFlow::applicationShouldTerminate() {
  setShouldTerminate(true);
  if (!bootstrapInstaller() && !bootstrapDownloader()) return true;
  // One timer serves however many requests come. It is owned by the flow, so its handler holds a
  // weak pointer; a strong one would keep both alive for as long as the timer exists.
  if (!shutdownTimer_) {
    model_.shouldAnimateBusyIndicator = true;
    auto timer = platform::dispatch::Source::timer(Queue::main());
    std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
    timer->setEventHandler([weak] {
      if (auto self = std::static_pointer_cast<OVNInstallFlow>(weak.lock())) {
        self->handleShutdownTimerFireAction();
      }
    });
    timer->setTimer(platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW,
                                                     std::chrono::seconds(1)),
                    std::chrono::seconds(1));
    timer->resume();
    shutdownTimer_ = std::move(timer);
  }
  auto self = std::static_pointer_cast<OVNInstallFlow>(shared_from_this());
  // The cleanup is kept off the main queue, which the window and the timer's firings need. The
  // strong pointer keeps the flow alive until it is done.
  Queue::global()->async([self] { self->cleanupConnections(); });
  return false;
}

void OVNInstallFlow::handleShutdownTimerFireAction() {
  const int before = shutdownFirings()++;
  // With the count starting at zero, firings one to six keep waiting while a helper remains; if
  // both are gone sooner, say at the third, shutdown goes on at once. The seventh, about seven
  // seconds after the request, no longer waits and drops the helpers.
  if (before < 6) {
    if (bootstrapInstaller() || bootstrapDownloader()) {
      OrvaneDiagnostics(kTagDebug, "<%@>[%@.%s: timer fired (%d)", pointerText(this), kClassName,
                        "handleShutdownTimerFireAction:", before + 1);
      return;
    }
  } else {
    OrvaneDiagnostics(kTagDebug, "<%@>[%@.%s: timer expired (%d)", pointerText(this), kClassName,
                      "handleShutdownTimerFireAction:", before + 1);
    setBootstrapInstaller(nullptr);
    setBootstrapDownloader(nullptr);
  }
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%s: shutdown watchdog will terminate app]",
                    pointerText(this), kClassName, "handleShutdownTimerFireAction:");
  if (shutdownTimer_) {
    shutdownTimer_->cancel();
    shutdownTimer_ = nullptr;
  }
  finalizeShutdown();
}

void OVNInstallFlow::finalizeShutdown() {
  // Both helpers must be gone, as otherwise applicationShouldTerminate() would refuse and start a
  // new timer. With none left it answers true at once and the application stops.
  if (bootstrapInstaller() || bootstrapDownloader()) return;
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@]", pointerText(this), kClassName, "finalizeShutdown");
  quitApplication();
}
