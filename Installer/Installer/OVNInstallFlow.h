#pragma once

// The installer's install flow, one controller for both ways of running: the window's page
// machine (checks, introduction, download, install, registration wait, summary) with its alerts,
// links and tamper-password sheet, and the head-less command-line install with its wait for the
// daemon's states. The daemon launch and status link are the base class's.
//
// Everything here runs on the main thread. The window model is plain properties the window's
// controls show; without a display the alerts live headless and are answered through their
// buttons (platform::ui::Alert::shownAlerts()).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Installer/Installer/OVNInstallerViews.h"
#include "Installer/Installer/OVNInstallerWindow.h"
#include "Installer/Installer/OVNIntroductionPage.h"
#include "Installer/Installer/OVNOrvaneBootstrapAppDelegate.h"
#include "Shared/OVNBootstrapPreflight.h"
#include "platform/foundation/AttributedString.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

class ZelGlobalSettingsClient;

// Knowledge-base articles.
inline constexpr std::uint64_t kOVNKBARegistration = 123474;
inline constexpr std::uint64_t kOVNKBAMissingConfiguration = 124948;
inline constexpr std::uint64_t kOVNKBAInsecureFolders = 131749;
inline constexpr std::uint64_t kOVNKBASystemUmask = 133798;
// The tamper-protection event and the registration status key of the management agent.
inline constexpr const char* kOVNTamperProtectionEvent = "ZelTamperProtectionEvent";
inline constexpr const char* kOVNYotRegistrationStatus = "OVNYotRegistrationStatus";
// The Info.plist key naming the knowledge-base host.
inline constexpr const char* kOVNKnowledgeBaseHostKey = "OVNKnowledgeBaseHost";
inline constexpr const char* kOVNDefaultKnowledgeBaseHost = "support.orvane.com";

// Knowledge-base links.
class OVNLinkUtilities {
 public:
  OVNLinkUtilities() = delete;
  // The web locale of the preferred languages: "de_CH" gives "de-de", "zh_CN" "en-us".
  static std::string localeSupportedForOrvaneQuarnel();
  static std::string localeSupportedForLanguages(const std::vector<std::string>& languages);
  // The template with its one "%@" replaced by the web locale; unchanged otherwise.
  static std::string updateWithLocaleURL(const std::optional<std::string>& url);
  // "https://<host>/kb/%@/<n>" (the locale placeholder kept).
  static std::string addressTemplateForKBA(std::uint64_t article);
  // The filled address of an article.
  static std::string addressForKBA(std::uint64_t article);
  // The text with its whole range linking to updateWithLocaleURL(address), in the selected
  // content's colour.
  static platform::foundation::AttributedString hyperlinkFromString(const std::string& text,
                                                                    const std::string& address);
  // "KBA <n>" linking to the article (the locale placeholder kept until now).
  static platform::foundation::AttributedString createHyperlinkForKBA(std::uint64_t article);
  // "Further information is available in KBA <n>." as an alert's accessory, 288 wide.
  static std::shared_ptr<OVNAccessoryTextView> createFurtherInformationAccessoryViewForKBA(
      std::uint64_t article,
      const std::function<std::string(const std::string&)>& localize = nullptr);
  // The knowledge-base host (the application's setting).
  static std::string knowledgeBaseHost();
  static void setKnowledgeBaseHost(std::string host);
};

class OVNInstallFlow : public OVNOrvaneBootstrapAppDelegate {
 public:
  // Pages of the window.
  enum Page : std::int32_t {
    kIntroduction = 0,
    kDownload = 1,
    kInstall = 2,
    kSummary = 3,
    kSystemCheck = 4,
    kConfigurationCheck = 5,
    kCrossGradeCheck = 6,
    kRegistration = 7,
    kFolderSecurityCheck = 8,
    kProductAssignmentCheck = 9,
  };

  // The command-line wait's limits.
  struct WaitTiming {
    std::chrono::milliseconds slice{500};
    // The daemon's controller connection, once up, may be lost this long.
    std::chrono::milliseconds connectionLostGrace{5000};
    // The connection must be up this long after the launch.
    std::chrono::milliseconds connectionDeadline{120000};
  };
  static void setWaitTimingForTesting(const WaitTiming& timing);

  using PreflightFactory = std::function<std::shared_ptr<OVNBootstrapPreflight>(
      std::optional<platform::foundation::Bundle>, std::shared_ptr<OVNBootstrapConfiguration>)>;
  // How the checker is made (default: OVNBootstrapPreflight::initWithMainBundle).
  static void setPreflightFactoryForTesting(PreflightFactory factory);
  // What starts the daemon (default: launchDownloader(true)); tests hand in one that speaks as
  // the daemon would through the listener's entry points.
  using Launcher = std::function<bool(OVNInstallFlow& flow)>;
  static void setLauncherForTesting(Launcher launcher);
  // Reads the management agent's registration status (default: the yot settings client).
  using RegistrationStatusReader = std::function<std::optional<std::string>()>;
  void setRegistrationStatusReaderForTesting(RegistrationStatusReader reader);
  // What "quit the application" does (default: platform::ui::Application::stop()).
  void setTerminateHandler(std::function<void()> handler);

  OVNInstallFlow(Configuration configuration, std::string mainBundlePath);
  ~OVNInstallFlow() override;

  // --- Program entry ---
  // The whole program: window or command line by the parent and the arguments.
  static int main(int argc, char** argv);
  static int gui_main(int argc, char** argv);

  // --- Command line ---
  int commandLineInstall();
  std::int64_t logInstallationFailureFor(std::int64_t state);

  // --- Window ---
  // The window start: checker, introduction, page 4 (the checks), banner, observation.
  void awakeFromNib(std::shared_ptr<platform::ui::Window> window);
  // The installer window (OVNInstallerWindow): its controls show the model after every change
  // the flow makes; its close and the application's quit go to terminate().
  static std::shared_ptr<platform::ui::Window> makeWindow(
      const std::shared_ptr<OVNInstallFlow>& flow);
  const std::shared_ptr<OVNInstallerWindow>& installerWindow() const { return installerWindow_; }
  void refreshWindow();
  void setCurrentProgressViewState(std::int32_t page);
  std::int32_t currentProgressViewState() const { return currentProgressViewState_; }
  // The main button (a button sends it).
  void nextActionButtonPressed() { nextAction(true); }
  // The quit action of the window's controls, its close and the application's quit: nothing on
  // the install page, the cancel confirmation on the download page, quitting elsewhere.
  void terminate();
  // The alert icon beside a failed check: shows that check's alert again.
  void alertIconClicked();
  // The application asks whether it may quit now.
  bool applicationShouldTerminate();
  void handleShutdownTimerFireAction();

  // Page actions.
  void handleVerificationResult(const platform::foundation::Value::Array& specifications);
  void checkKeyFilePermissions();
  void checkSystemUmaskConfiguration();
  void checkForConfigFileError();
  void verifyCrossGrade();
  void checkForValidAssignedProducts();
  void checkFailureState();
  void startDownload();
  void startInstall();
  void displayRegistrationStatus();
  void displaySummary();
  void alertSheetClosed();

  // Registration.
  void handleGlobalSettingsDidChange(const std::optional<std::string>& modifiedKey);
  bool handleYotRegistrationStatusChange();
  void endpointRegisteredRegistrationStatus();
  void policyReceivedRegistrationStatus();

  // Alerts.
  void displayVerificationAlert();
  void displayInsecureFileSystemAlert();
  void displayMisconfiguredSystemUmaskAlert();
  void displayMissingFileAlert();
  void displayInvalidConfigFileAlert();
  void displayInvalidAssignedProductsAlert();
  void displayCrossGradeAlert();
  void displayReinstallAlert();
  void displayCancelAlert();
  void cancelConfirmationAlertDidEnd(long returnCode);
  void showKBALink();

  // Tamper-protection sheet.
  void displayTamperProtectionSheet();
  void controlTextDidChange(const std::string& text);
  void checkTamperPassword(const std::string& password);
  void cancelTamperProtectionSheet();
  void tamperProtectionSheetDidEnd(long returnCode);
  void sendTamperProtectionSuccessNotification();
  void sendTamperProtectionFailureNotification();
  static int failedTamperPasswordAttempts();

  // The window model.
  struct Model {
    std::string nextActionButtonTitle = "Install";
    bool shouldEnableNextActionButton = false;
    bool shouldHideNextActionButton = false;
    bool shouldHideSecondaryActionButton = false;
    bool shouldAnimateBusyIndicator = false;
    bool shouldShowVerificationAlertIcon = false;
    std::string progressText;
    std::optional<std::string> downloadSizeText;
    // The progress bar's value and mode are the daemon link's (progressValue(),
    // isIndeterminateProgress()).
    bool shouldAnimateProgressBar = false;
    std::optional<std::string> progressViewText;
    std::string installationStatusText;
    bool shouldAnimateRegistrationBusyIndicator = false;
    bool shouldHideRegistrationBusyIndicator = true;
    bool shouldHideRegistrationStatusIconImage = true;
    std::string registrationStatusIconImage;
    std::string registrationStatusText;
    bool shouldAnimatePolicyBusyIndicator = false;
    bool shouldHidePolicyBusyIndicator = true;
    bool shouldHidePolicyStatusIconImage = true;
    std::string policyStatusIconImage;
    std::string policyStatusText;
    bool policyStatusLabelDisabled = false;
    bool shouldHideRegistrationStatus = true;
    std::string summaryIconImage;
    std::optional<std::string> summaryBodyText;
    // A summary that is not the success: the state it ended with and where the details are.
    std::string summaryStatusText;
    std::string kbaInfoText;
    std::string kbaInfoLink;
    // The alert the alert icon shows again.
    void (OVNInstallFlow::*alertIconAction)() = nullptr;
    // The tamper sheet.
    bool tamperSheetShown = false;
    std::string tamperProtectionPassword;
    bool tamperProtectionInvalidHidden = true;
    std::string tamperProtectionInvalidToolTip;
  };
  const Model& model() const { return model_; }
  std::int64_t downloaderState() const { return downloaderState_; }
  bool isWaitingForUserInput() const { return isWaitingForUserInput_; }
  const std::shared_ptr<OVNBootstrapPreflight>& preflightChecker() const { return preflight_; }
  // The introduction page's content (made at the window start).
  const std::shared_ptr<OVNIntroductionPage>& introductionPage() const { return introductionPage_; }
  std::int32_t productType() const { return productType_; }
  std::int64_t assignedProducts() const { return assignedProducts_; }
  // The knowledge-base address last opened (tests read it).
  const std::string& lastOpenedLink() const { return lastOpenedLink_; }

  // DownloadStatusListenerService's states, through the main queue.
  void bootstrapDownloaderUpdate(std::int64_t state) override;
  void bootstrapInstallerUpdate(std::int64_t state) override;

 protected:
  void nextAction() override { nextAction(false); }
  void finalizeShutdown() override;
  void setBusyIndicatorAnimating(bool animating) override {
    model_.shouldAnimateBusyIndicator = animating;
    refreshWindow();
  }
  void progressDidChange() override { refreshWindow(); }

 private:
  struct RefreshOnReturn;
  void nextAction(bool fromButton);
  void nextActionSoon();
  bool launch();
  void endInstallation();
  void makePreflight();
  bool quiet() const;
  std::string localized(const std::string& english) const;
  std::optional<std::string> document(const std::string& name) const;
  void showCheckAlert(const std::string& message, const std::string& informative,
                      std::uint64_t article);
  void failCheck(void (OVNInstallFlow::*alert)());
  void quitApplication();

  std::shared_ptr<OVNBootstrapPreflight> preflight_;
  std::optional<platform::foundation::Bundle> bundle_;
  friend class OVNInstallerWindow;
  std::shared_ptr<platform::ui::Window> window_;
  std::shared_ptr<OVNInstallerWindow> installerWindow_;
  // Where the introduction page lives without a window of ours.
  std::shared_ptr<platform::ui::View> introductionContainer_;
  std::shared_ptr<OVNIntroductionPage> introductionPage_;
  std::int32_t currentProgressViewState_ = 0;
  std::int64_t downloaderState_ = 11;
  bool isWaitingForUserInput_ = false;
  std::int32_t productType_ = 0;
  std::int64_t assignedProducts_ = 0;
  Model model_;
  RegistrationStatusReader registrationStatus_;
  std::function<void()> terminateHandler_;
  std::shared_ptr<ZelGlobalSettingsClient> yotSettings_;
  std::shared_ptr<platform::dispatch::Source> shutdownTimer_;
  std::string lastOpenedLink_;
  bool observing_ = false;
  // The end state whose cause the summary logged.
  std::optional<std::int64_t> loggedEnd_;
};
