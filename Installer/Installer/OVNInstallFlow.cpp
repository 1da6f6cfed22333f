#include "Installer/Installer/OVNInstallFlow.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "Installer/Installer/NSAttributedString+SizeCalculations.h"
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
#include "platform/ui/Application.h"
#include "platform/ui/Resources.h"

namespace fs = std::filesystem;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::foundation::Value;

namespace {

constexpr const char* kTagDebug = "install debug";
constexpr const char* kTagInfo = "install info";
constexpr const char* kTagError = "install error";
constexpr const char* kClassName = "OVNOrvaneBootstrapAppDelegate";

constexpr const char* kTamperToolTip =
    "A tamper protection password is required to install over the existing product.";
constexpr const char* kContactSupport = "Contact support";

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

OVNDistributedNotificationCenter::UserInfo tamperEvent(bool success) {
  return {{"ID", success ? "194BD1A1AE2748b9B30338C69EB51C7E" : "194BD1A1AE2748b9B30338C69EB51C7D"},
          {"subType", success ? "1" : "2"},
          {"tamperTarget", "Zel Uninstall"},
          {"tamperTargetType", "uninstall"}};
}

}  // namespace

// The window shows the model as it stands when a handler returns.
struct OVNInstallFlow::RefreshOnReturn {
  OVNInstallFlow* flow;
  ~RefreshOnReturn() { flow->refreshWindow(); }
};

// --- Links ---

std::string OVNLinkUtilities::localeSupportedForLanguages(
    const std::vector<std::string>& languages) {
  static const std::vector<std::pair<std::string, std::string>> kLocales = {
      {"en", "en-us"}, {"fr", "fr-fr"}, {"de", "de-de"},
      {"it", "it-it"}, {"ja", "ja-jp"}, {"es", "es-es"}};
  for (const std::string& language : languages) {
    // "de-CH" and this system's "de_CH" both name German first.
    const std::string base = language.substr(0, language.find_first_of("-_"));
    for (const auto& [code, locale] : kLocales) {
      if (base == code) return locale;
    }
  }
  return "en-us";
}

std::string OVNLinkUtilities::localeSupportedForOrvaneQuarnel() {
  return localeSupportedForLanguages(platform::ui::preferredLanguages());
}

std::string OVNLinkUtilities::updateWithLocaleURL(const std::optional<std::string>& url) {
  if (!url || url->empty()) return {};
  const std::size_t first = url->find("%@");
  if (first == std::string::npos || url->find("%@", first + 2) != std::string::npos) return *url;
  std::string filled = *url;
  filled.replace(first, 2, localeSupportedForOrvaneQuarnel());
  return filled;
}

std::string OVNLinkUtilities::knowledgeBaseHost() {
  std::lock_guard lock(settingsMutex());
  return knowledgeBaseHostStorage();
}

void OVNLinkUtilities::setKnowledgeBaseHost(std::string host) {
  std::lock_guard lock(settingsMutex());
  knowledgeBaseHostStorage() = std::move(host);
}

std::string OVNLinkUtilities::addressTemplateForKBA(std::uint64_t article) {
  return "https://" + knowledgeBaseHost() + "/kb/%@/" + std::to_string(article);
}

platform::foundation::AttributedString OVNLinkUtilities::hyperlinkFromString(
    const std::string& text, const std::string& address) {
  platform::foundation::AttributedStringAttributes attributes;
  attributes.link = updateWithLocaleURL(address);
  // The selected content's background colour of the system's light appearance.
  attributes.color = platform::foundation::AttributedStringColor{0.0, 0.39, 0.88, 1.0};
  return platform::foundation::AttributedString(text, attributes);
}

platform::foundation::AttributedString OVNLinkUtilities::createHyperlinkForKBA(
    std::uint64_t article) {
  return hyperlinkFromString("KBA " + std::to_string(article), addressTemplateForKBA(article));
}

std::shared_ptr<OVNAccessoryTextView> OVNLinkUtilities::createFurtherInformationAccessoryViewForKBA(
    std::uint64_t article, const std::function<std::string(const std::string&)>& localize) {
  auto text = [&](const std::string& english) { return localize ? localize(english) : english; };
  platform::foundation::AttributedString body(text("Further information is available in "));
  body.append(createHyperlinkForKBA(article));
  body.append(text("."));
  const platform::ui::Font font = platform::ui::Font::system(11);
  const double height = NSAttributedString::heightForDrawingWithMaximumWidth(body, font, 288);
  auto view = std::make_shared<OVNAccessoryTextView>(platform::ui::Rect::make(0, 0, 288, height));
  view->setFont(font);
  view->setAttributedString(body);
  view->setEditable(false);
  view->setDrawsBackground(false);
  return view;
}

std::string OVNLinkUtilities::addressForKBA(std::uint64_t article) {
  return updateWithLocaleURL(addressTemplateForKBA(article));
}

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

// --- Command line ---

std::int64_t OVNInstallFlow::logInstallationFailureFor(std::int64_t state) {
  char line[512];
  std::snprintf(line, sizeof line,
                "Installation failed with: %s (%ld). See OrvaneDiagnostics for detailed "
                "information.",
                getNameForState(state), static_cast<long>(state));
  consoleLog(line);
  OrvaneDiagnostics(kTagError, "Installation failed with: %s (%ld).", getNameForState(state),
                    static_cast<long>(state));
  return state;
}

int OVNInstallFlow::commandLineInstall() {
  consoleLog("Starting Orvane Bootstrap Installer.");
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@]", "main thread", kClassName, "commandLineInstall:");
  makePreflight();

  auto fail = [this](std::int64_t state) { setCurrentInstallationState(state); };
  if (!preflight_->systemIsCompatible()) {
    fail(OVNInstallerStateIncompatibleSystem);
  } else if (!preflight_->filePermissionIsSecure()) {
    consoleLog("Installation failed. " + preflight_->insecureDirectoriesMessage().value_or(""));
    fail(OVNInstallerStatePathInsecure);
  } else if (!preflight_->systemUmaskIsCorrect()) {
    consoleLog("Installation failed. " +
               preflight_->misconfiguredSystemUmaskMessage().value_or(""));
    fail(OVNInstallerStateUmaskMisconfigured);
  } else if (!preflight_->checkCrossgrade()) {
    fail(OVNInstallerStateIncompatibleProduct);
  } else if (preflight_->isCurrentProductInstalled()) {
    fail(OVNInstallerStateAlreadyInstalled);
  } else if (preflight_->isTamperPasswordRequired()) {
    if (OVNTamperProtection::checkTamperPassword(bootstrapConfiguration()->tamperPassword())) {
      sendTamperProtectionSuccessNotification();
    } else {
      OrvaneDiagnostics(kTagError, "Tamper protection password check failed.");
      sendTamperProtectionFailureNotification();
      fail(OVNInstallerStateTamperAuthenticationFailed);
    }
  }
  if (isFailureState(currentInstallationState())) {
    return static_cast<int>(logInstallationFailureFor(currentInstallationState()));
  }

  registerNotification();
  startProgressUpdate();
  OrvaneDiagnostics(kTagDebug, "launching downloader");
  launch();

  // The wait. A run-loop port keeps the loop supplied while the states come through other
  // queues: without it the loop would report that it cannot run as soon as the progress timer
  // stops (at 31), and the wait would end before the install phase.
  WaitTiming timing;
  {
    std::lock_guard lock(settingsMutex());
    timing = waitTimingStorage();
  }
  auto port = RunLoop::main().addPort();
  using Clock = std::chrono::steady_clock;
  const auto launched = Clock::now();
  bool wasConnected = false;
  std::optional<Clock::time_point> lostSince;
  while (!isCompletionState(currentInstallationState())) {
    RunLoop::main().runUntil(std::chrono::system_clock::now() + timing.slice, false);
    if (currentInstallationState() == OVNInstallerStateInstalled) {
      setCurrentInstallationState(OVNInstallerStateSuccess);
    }
    if (isCompletionState(currentInstallationState())) break;
    const auto proxy = bootstrapDownloader();
    const bool connected = proxy && proxy->connection() && proxy->connection()->isValid();
    const auto now = Clock::now();
    if (connected) {
      wasConnected = true;
      lostSince.reset();
    } else if (wasConnected) {
      if (!lostSince) lostSince = now;
      if (now - *lostSince >= timing.connectionLostGrace) {
        OrvaneDiagnostics(kTagError, "The bootstrap daemon's connection was lost.");
        setCurrentInstallationState(OVNInstallerStateFailed);
      }
    } else if (now - launched >= timing.connectionDeadline) {
      OrvaneDiagnostics(kTagError, "The bootstrap daemon did not connect.");
      setCurrentInstallationState(OVNInstallerStateFailed);
    }
  }

  cleanupConnections();
  RunLoop::main().runUntil(std::chrono::system_clock::now() + timing.slice, false);

  std::int64_t state = currentInstallationState();
  if (state != OVNInstallerStateSuccess && !isFailureState(state)) {
    // The wait ended without the daemon's end: nothing says the installation succeeded.
    state = OVNInstallerStateFailed;
  }
  if (isFailureState(state)) return static_cast<int>(logInstallationFailureFor(state));
  consoleLog("Installation successful.");
  OrvaneDiagnostics(kTagInfo, "Installation successful.");
  return 0;
}

// --- Daemon states ---

void OVNInstallFlow::bootstrapDownloaderUpdate(std::int64_t state) {
  const RefreshOnReturn refresh{this};
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%s: Updating notification with state: %s (%ld)]",
                    pointerText(this), kClassName,
                    "bootstrapDownloaderUpdate:", getNameForState(state), static_cast<long>(state));
  downloaderState_ = state;
  if (isCompletionState(state)) {
    if (!isFailureState(state)) {
      setCurrentInstallationState(OVNInstallerStateDownloaded);
    } else if (state == OVNInstallerStateUserCancelled) {
      setCurrentInstallationState(OVNInstallerStateUserCancelled);
    } else {
      OrvaneDiagnostics(kTagError, "Received failure notification: (%ld)",
                        static_cast<long>(state));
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
    nextAction(false);
    return;
  }
  if (!quiet()) {
    switch (state) {
      case 11:
      case 41:
        model_.progressText = localized("Connecting...");
        break;
      case 50:
        model_.progressText = localized("Registering...");
        break;
      case 14:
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
  setCurrentInstallationState(OVNInstallerStateDownloading);
}

void OVNInstallFlow::bootstrapInstallerUpdate(std::int64_t state) {
  const RefreshOnReturn refresh{this};
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%s: Updating notification with state: %s (%ld)]",
                    pointerText(this), kClassName,
                    "bootstrapInstallerUpdate:", getNameForState(state), static_cast<long>(state));
  setInstallerState(state);
  if (isCompletionState(state)) {
    if (!isFailureState(state)) {
      setCurrentInstallationState(OVNInstallerStateInstalled);
    } else {
      OrvaneDiagnostics(kTagError, "Received failure notification: (%ld)",
                        static_cast<long>(state));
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
    const Value* desired = nullptr;
    if (cloud) {
      if (const auto it = cloud->find("DesiredFeatures")) desired = it;
    }
    // Without a window of ours the page still has a place to live (and be looked at).
    if (!introductionContainer_) {
      introductionContainer_ =
          std::make_shared<platform::ui::View>(platform::ui::Rect::make(0, 0, 548, 200));
    }
    introductionPage_->displayIntroduction(static_cast<std::uint64_t>(assignedProducts_), desired,
                                           preflight_->isCrossGradeInstalled(),
                                           *introductionContainer_);
  }
  setCurrentProgressViewState(kSystemCheck);
  if (!observing_) {
    observing_ = true;
    std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
    OVNDistributedNotificationCenter::addObserver(
        this,
        [weak](const OVNDistributedNotificationCenter::Notification& notification) {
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

std::shared_ptr<platform::ui::Window> OVNInstallFlow::makeWindow(
    const std::shared_ptr<OVNInstallFlow>& flow) {
  using platform::ui::Rect;
  auto window =
      std::make_shared<platform::ui::Window>(Rect::make(0, 0, 620, 440), "Orvane Installer");
  auto content = window->contentView();
  auto banner = std::make_shared<OVNBannerView>(Rect::make(0, 0, 620, 80));
  auto title =
      platform::ui::makeLabel(Rect::make(24, 22, 560, 36),
                              flow->localized("Orvane Endpoint ") + flow->localized("Installer"),
                              platform::ui::Font::system(25));
  title->setTextColor(platform::ui::Color::white(1));
  banner->addSubview(title);
  content->addSubview(banner);
  auto status = std::make_shared<OVNStatusView>(Rect::make(20, 96, 580, 268));
  flow->pageTitle_ =
      platform::ui::makeLabel(Rect::make(16, 16, 548, 28), "", platform::ui::Font::boldSystem(15));
  flow->pageBody_ = platform::ui::makeLabel(Rect::make(16, 52, 548, 200), "");
  status->addSubview(flow->pageTitle_);
  status->addSubview(flow->pageBody_);
  flow->introductionContainer_ = std::make_shared<platform::ui::View>(Rect::make(16, 52, 548, 200));
  status->addSubview(flow->introductionContainer_);
  content->addSubview(status);
  content->addSubview(std::make_shared<OVNBottomBarView>(Rect::make(0, 380, 620, 60)));
  flow->mainButton_ = std::make_shared<platform::ui::Button>(Rect::make(500, 394, 100, 32));
  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = flow;
  flow->mainButton_->setAction([weak](platform::ui::Control&) {
    if (auto self = std::static_pointer_cast<OVNInstallFlow>(weak.lock())) {
      self->nextActionButtonPressed();
    }
  });
  content->addSubview(flow->mainButton_);

  // The tamper-protection sheet: the password, its invalid mark, "Cancel" and "OK".
  auto sheet = std::make_shared<platform::ui::Window>(Rect::make(0, 0, 420, 150),
                                                      flow->localized("Tamper protection"));
  auto sheetContent = sheet->contentView();
  sheetContent->addSubview(platform::ui::makeLabel(
      Rect::make(20, 16, 380, 40),
      flow->localized("Enter the tamper protection password of the installed product.")));
  flow->tamperProtectionPassword_ = platform::ui::makeEntryField(Rect::make(20, 60, 330, 28), true);
  flow->tamperProtectionPassword_->setTextDidChange([weak](const std::string& text) {
    if (auto self = std::static_pointer_cast<OVNInstallFlow>(weak.lock())) {
      self->controlTextDidChange(text);
    }
  });
  sheetContent->addSubview(flow->tamperProtectionPassword_);
  flow->tamperProtectionInvalid_ = platform::ui::makeLabel(Rect::make(358, 60, 40, 28), "!");
  flow->tamperProtectionInvalid_->setTextColor(platform::ui::Color{0.8, 0.1, 0.1, 1});
  flow->tamperProtectionInvalid_->setHidden(true);
  sheetContent->addSubview(flow->tamperProtectionInvalid_);
  auto cancel = std::make_shared<platform::ui::Button>(Rect::make(200, 104, 96, 30),
                                                       flow->localized("Cancel"));
  cancel->setAction([weak](platform::ui::Control&) {
    if (auto self = std::static_pointer_cast<OVNInstallFlow>(weak.lock())) {
      self->cancelTamperProtectionSheet();
    }
  });
  auto confirm =
      std::make_shared<platform::ui::Button>(Rect::make(304, 104, 96, 30), flow->localized("OK"));
  confirm->setKeyEquivalent("\r");
  confirm->setAction([weak](platform::ui::Control&) {
    if (auto self = std::static_pointer_cast<OVNInstallFlow>(weak.lock())) {
      self->checkTamperPassword(self->tamperProtectionPassword_->stringValue());
    }
  });
  sheetContent->addSubview(cancel);
  sheetContent->addSubview(confirm);
  flow->tamperProtectionSheet_ = sheet;
  return window;
}

void OVNInstallFlow::refreshWindow() {
  if (!pageTitle_) return;
  if (tamperProtectionInvalid_) {
    tamperProtectionInvalid_->setHidden(model_.tamperProtectionInvalidHidden);
  }
  if (tamperProtectionPassword_ &&
      tamperProtectionPassword_->stringValue() != model_.tamperProtectionPassword) {
    tamperProtectionPassword_->setStringValue(model_.tamperProtectionPassword);
  }
  static const char* const kTitles[] = {"Introduction",
                                        "Downloading",
                                        "Installing",
                                        "Summary",
                                        "Checking the system",
                                        "Checking the configuration",
                                        "Checking installed products",
                                        "Registration",
                                        "Checking folder security",
                                        "Checking the products"};
  const auto page = static_cast<std::size_t>(currentProgressViewState_);
  pageTitle_->setStringValue(localized(page < 10 ? kTitles[page] : ""));
  std::string body;
  switch (currentProgressViewState_) {
    case kDownload:
    case kInstall:
      body = model_.progressText;
      break;
    case kSummary:
      body = currentInstallationState() == OVNInstallerStateConfigured ? "Installation complete."
             : currentInstallationState() == OVNInstallerStateUserCancelled
                 ? "The installation was cancelled."
                 : "The installation failed.";
      body = localized(body);
      break;
    case kRegistration:
      body = model_.installationStatusText + "\n" + model_.registrationStatusText + "\n" +
             model_.policyStatusText + "\n" + model_.kbaInfoText;
      break;
    default:
      body = localized("Orvane Conclave Endpoint will be installed.");
      break;
  }
  pageBody_->setStringValue(body);
  const bool introduction =
      currentProgressViewState_ == kIntroduction || currentProgressViewState_ >= kSystemCheck;
  const bool showIntroduction =
      introduction && currentProgressViewState_ != kRegistration && introductionPage_;
  if (introductionContainer_) introductionContainer_->setHidden(!showIntroduction);
  pageBody_->setHidden(showIntroduction);
  mainButton_->setTitle(model_.nextActionButtonTitle);
  mainButton_->setEnabled(
      model_.shouldEnableNextActionButton || currentProgressViewState_ == kSummary ||
      currentProgressViewState_ == kRegistration || currentProgressViewState_ == kDownload);
  mainButton_->setHidden(model_.shouldHideNextActionButton);
}

void OVNInstallFlow::setCurrentProgressViewState(std::int32_t page) {
  const RefreshOnReturn refresh{this};
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@] (%d)", pointerText(this), kClassName,
                    "setCurrentProgressViewState:", page);
  if (page == currentProgressViewState_) return;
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
  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
  Queue::main()->async([weak] {
    if (auto self = std::static_pointer_cast<OVNInstallFlow>(weak.lock())) self->nextAction(false);
  });
}

void OVNInstallFlow::nextAction(bool fromButton) {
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
      if (s == OVNInstallerStateAuthorizationFailed) {
        setCurrentProgressViewState(kIntroduction);
      } else if (s == OVNInstallerStateDownloaded) {
        if (!isWaitingForUserInput_) setCurrentProgressViewState(kInstall);
      } else if (isFailureState(s)) {
        setCurrentProgressViewState(kSummary);
      } else if (s == OVNInstallerStateDownloading || s == OVNInstallerStateSetup) {
        displayCancelAlert();
      }
      break;
    case kInstall:
      if (s == OVNInstallerStateInstalled) {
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
  model_.shouldShowVerificationAlertIcon = true;
  model_.alertIconAction = alert;
  (this->*alert)();
}

void OVNInstallFlow::handleVerificationResult(const Value::Array& specifications) {
  model_.shouldAnimateBusyIndicator = false;
  if (!specifications.empty()) {
    OrvaneDiagnostics(kTagError, "Incompatible System");
    failCheck(&OVNInstallFlow::displayVerificationAlert);
    return;
  }
  OrvaneDiagnostics(kTagInfo, "System verified");
  nextActionSoon();
}

void OVNInstallFlow::checkKeyFilePermissions() {
  model_.shouldAnimateBusyIndicator = false;
  if (preflight_->filePermissionIsSecure()) {
    checkSystemUmaskConfiguration();
    return;
  }
  OrvaneDiagnostics(kTagError, "Stopping installation.");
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
  setCurrentInstallationState(OVNInstallerStateUmaskMisconfigured);
  failCheck(&OVNInstallFlow::displayMisconfiguredSystemUmaskAlert);
}

void OVNInstallFlow::checkForConfigFileError() {
  if (!preflight_->isCloudConfigFileMissing() &&
      downloaderState_ != OVNInstallerStateExternalFileMissing) {
    model_.shouldHideSecondaryActionButton = false;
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
  OrvaneDiagnostics(
      kTagError,
      "The required configuration file OrvaneCloudConfig.plist is missing from the "
      "Orvane Installer Components folder. The installer cannot continue. Path: %@",
      (fs::path(mainBundlePath()) / "../Orvane Installer Components/OrvaneCloudConfig.plist")
          .lexically_normal()
          .string());
  setCurrentInstallationState(OVNInstallerStateExternalFileMissing);
  failCheck(&OVNInstallFlow::displayMissingFileAlert);
  model_.shouldAnimateBusyIndicator = false;
}

void OVNInstallFlow::verifyCrossGrade() {
  const bool crossgrade = preflight_->checkCrossgrade();
  const bool installed = preflight_->isCurrentProductInstalled();
  if (crossgrade && !installed) {
    model_.shouldHideSecondaryActionButton = false;
    nextAction(false);
  } else if (!crossgrade) {
    failCheck(&OVNInstallFlow::displayCrossGradeAlert);
  } else {
    failCheck(&OVNInstallFlow::displayReinstallAlert);
  }
  model_.shouldAnimateBusyIndicator = false;
}

void OVNInstallFlow::checkForValidAssignedProducts() {
  model_.shouldAnimateBusyIndicator = false;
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
  displaySummary();
  setCurrentProgressViewState(kSummary);
  model_.shouldEnableNextActionButton = true;
}

void OVNInstallFlow::startDownload() {
  registerNotification();
  if (!launch()) {
    removeNotification();
    nextAction(false);
    return;
  }
  downloaderState_ = OVNInstallerStatePreparing;
  startProgressUpdate();
  model_.progressViewText = document("InstallationProgressDownloading");
  model_.progressText = localized("Connecting...");
  model_.downloadSizeText.reset();
  model_.progressValue = 0;
  model_.shouldAnimateProgressBar = true;
  model_.shouldHideSecondaryActionButton = true;
  model_.nextActionButtonTitle = localized("Cancel");
}

void OVNInstallFlow::startInstall() {
  model_.shouldHideSecondaryActionButton = true;
  model_.shouldHideNextActionButton = true;
  model_.progressValue = 0;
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
  handleYotRegistrationStatusChange();
}

void OVNInstallFlow::handleGlobalSettingsDidChange(const std::optional<std::string>& modifiedKey) {
  if (modifiedKey != kOVNYotRegistrationStatus) return;
  if (currentInstallationState() == OVNInstallerStateFailed) return;
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@]. key: %@", pointerText(this), kClassName,
                    "handleGlobalSettingsDidChange:", *modifiedKey);
  handleYotRegistrationStatusChange();
}

bool OVNInstallFlow::handleYotRegistrationStatusChange() {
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
  cleanupConnections();
}

// --- Quitting ---

void OVNInstallFlow::quitApplication() {
  if (applicationShouldTerminate()) {
    if (terminateHandler_) {
      terminateHandler_();
    } else {
      platform::ui::Application::stop();
    }
  }
}

void OVNInstallFlow::terminate() {
  if (currentProgressViewState_ == kInstall) return;
  if (currentProgressViewState_ == kDownload) {
    displayCancelAlert();
    return;
  }
  quitApplication();
}

bool OVNInstallFlow::applicationShouldTerminate() {
  setShouldTerminate(true);
  if (!bootstrapInstaller() && !bootstrapDownloader()) return true;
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
  Queue::global()->async([self] { self->cleanupConnections(); });
  return false;
}

void OVNInstallFlow::handleShutdownTimerFireAction() {
  const int before = shutdownFirings()++;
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
  if (bootstrapInstaller() || bootstrapDownloader()) return;
  OrvaneDiagnostics(kTagDebug, "<%@>[%@.%@]", pointerText(this), kClassName, "finalizeShutdown");
  quitApplication();
}

// --- Alerts ---

void OVNInstallFlow::showCheckAlert(const std::string& message, const std::string& informative,
                                    std::uint64_t article) {
  // The command line has no window: it shows nothing and relies on the state alone.
  if (quiet()) return;
  auto alert = platform::ui::Alert::make();
  alert->setAlertStyle(platform::ui::Alert::Style::Critical);
  alert->addButtonWithTitle(localized("OK"));
  alert->setMessageText(localized(message));
  alert->setInformativeText(localized(informative));
  if (article != 0) {
    alert->setAccessoryView(OVNLinkUtilities::createFurtherInformationAccessoryViewForKBA(
        article, [this](const std::string& english) { return localized(english); }));
  }
  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
  auto completion = [weak](long) {
    Queue::main()->async([weak] {
      if (auto self = std::static_pointer_cast<OVNInstallFlow>(weak.lock())) {
        self->alertSheetClosed();
      }
    });
  };
  if (window_) {
    alert->beginSheetModalForWindow(window_, completion);
  } else {
    alert->present(completion);
  }
}

void OVNInstallFlow::displayVerificationAlert() {
  const std::string message =
      "Your system does not meet the minimum system requirements for Orvane Conclave Endpoint.";
  const std::string requirements =
      preflight_ && preflight_->isInvalidSystemForDeviceEncryption()
          ? "Below are the minimum requirements:\n\nPlatform:  12.4\nFree Disk Space:    1.5 "
            "GB\nCannot have VLR 8 Enterprise Full Disk Encryption installed\n\n"
          : "Below are the minimum requirements:\n\nPlatform:  12.4\nFree Disk Space:    1.5 "
            "GB\n\n";
  OrvaneDiagnostics(kTagError, "%@\n%@", message, requirements);
  showCheckAlert(message, requirements, 0);
}

void OVNInstallFlow::displayInsecureFileSystemAlert() {
  showCheckAlert(
      "Insecure ownership or permissions were detected on one or more system directories.",
      kContactSupport, kOVNKBAInsecureFolders);
}

void OVNInstallFlow::displayMisconfiguredSystemUmaskAlert() {
  showCheckAlert("Misconfigured system umask was detected.", kContactSupport, kOVNKBASystemUmask);
}

void OVNInstallFlow::displayMissingFileAlert() {
  showCheckAlert(
      "The configuration file or command line options required for installation are missing or "
      "incomplete. The installer cannot continue.",
      kContactSupport, kOVNKBAMissingConfiguration);
}

void OVNInstallFlow::displayInvalidConfigFileAlert() {
  showCheckAlert(
      "The specified values for installation were missing or incorrect. These values are "
      "specified in the OrvaneCloudConfig.plist and are overridden with the values supplied on "
      "the command line. The installer cannot continue.",
      kContactSupport, 0);
}

void OVNInstallFlow::displayInvalidAssignedProductsAlert() {
  showCheckAlert("Invalid product assignment", kContactSupport, 0);
}

void OVNInstallFlow::displayCrossGradeAlert() {
  showCheckAlert("Your system has an incompatible Orvane Endpoint product installed.",
                 "Uninstall the existing product before installing Orvane Conclave Endpoint.", 0);
}

void OVNInstallFlow::displayReinstallAlert() {
  showCheckAlert("Your system already has the Orvane Endpoint product installed.",
                 "Uninstall the existing product before re-installing Orvane Conclave Endpoint.",
                 0);
}

void OVNInstallFlow::displayCancelAlert() {
  isWaitingForUserInput_ = true;
  if (quiet()) return;
  auto alert = platform::ui::Alert::make();
  alert->setAlertStyle(platform::ui::Alert::Style::Warning);
  alert->addButtonWithTitle(localized("Cancel"));
  alert->addButtonWithTitle(localized("Continue"));
  alert->setMessageText(localized("Orvane Conclave Endpoint Installer"));
  alert->setInformativeText(localized("Are you sure you want to cancel the download?"));
  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
  auto completion = [weak](long code) {
    Queue::main()->async([weak, code] {
      if (auto self = std::static_pointer_cast<OVNInstallFlow>(weak.lock())) {
        self->cancelConfirmationAlertDidEnd(code);
      }
    });
  };
  if (window_) {
    alert->beginSheetModalForWindow(window_, completion);
  } else {
    alert->present(completion);
  }
}

void OVNInstallFlow::cancelConfirmationAlertDidEnd(long returnCode) {
  const RefreshOnReturn refresh{this};
  isWaitingForUserInput_ = false;
  if (returnCode == platform::ui::Alert::FirstButtonReturn) {
    setCurrentInstallationState(OVNInstallerStateUserCancelled);
    cancelDownload();
    nextAction(false);
  }
  if (currentInstallationState() == OVNInstallerStateDownloaded) nextAction(false);
}

void OVNInstallFlow::showKBALink() {
  if (model_.kbaInfoLink.empty()) return;
  const std::string address = OVNLinkUtilities::updateWithLocaleURL(model_.kbaInfoLink);
  lastOpenedLink_ = address;
  std::string error;
  if (!platform::ui::openURL(address, &error)) {
    OrvaneDiagnostics(kTagError, "Unable to open %@: %@", address, error);
  }
}

// --- Tamper-protection sheet ---

void OVNInstallFlow::displayTamperProtectionSheet() {
  model_.tamperProtectionInvalidHidden = true;
  model_.tamperSheetShown = true;
  if (tamperProtectionInvalid_) tamperProtectionInvalid_->setHidden(true);
  if (window_ && tamperProtectionSheet_) window_->beginSheet(tamperProtectionSheet_, nullptr);
}

void OVNInstallFlow::controlTextDidChange(const std::string& text) {
  const RefreshOnReturn refresh{this};
  model_.tamperProtectionPassword = text;
  if (text.empty()) {
    model_.tamperProtectionInvalidHidden = false;
    model_.tamperProtectionInvalidToolTip = localized(kTamperToolTip);
  } else {
    model_.tamperProtectionInvalidHidden = true;
  }
}

void OVNInstallFlow::checkTamperPassword(const std::string& password) {
  const RefreshOnReturn refresh{this};
  model_.tamperProtectionPassword = password;
  bootstrapConfiguration()->setTamperPasswordArgument(password);
  if (OVNTamperProtection::checkTamperPassword(bootstrapConfiguration()->tamperPassword())) {
    sendTamperProtectionSuccessNotification();
    tamperProtectionSheetDidEnd(1);
    return;
  }
  const int attempts = ++tamperAttempts();
  model_.tamperProtectionPassword.clear();
  model_.tamperProtectionInvalidHidden = false;
  model_.tamperProtectionInvalidToolTip = localized(kTamperToolTip);
  if (attempts == 3) {
    sendTamperProtectionFailureNotification();
    setCurrentInstallationState(OVNInstallerStateTamperAuthenticationFailed);
    tamperProtectionSheetDidEnd(1);
  }
}

void OVNInstallFlow::cancelTamperProtectionSheet() { tamperProtectionSheetDidEnd(0); }

void OVNInstallFlow::tamperProtectionSheetDidEnd(long returnCode) {
  const RefreshOnReturn refresh{this};
  model_.tamperSheetShown = false;
  if (window_ && tamperProtectionSheet_ && window_->attachedSheet() == tamperProtectionSheet_) {
    window_->endSheet(*tamperProtectionSheet_, returnCode);
  }
  if (returnCode != 0) {
    setCurrentProgressViewState(
        currentInstallationState() == OVNInstallerStateTamperAuthenticationFailed ? kSummary
                                                                                  : kDownload);
    return;
  }
  model_.tamperProtectionPassword.clear();
  setCurrentProgressViewState(kIntroduction);
  model_.shouldEnableNextActionButton = true;
}

void OVNInstallFlow::sendTamperProtectionFailureNotification() {
  OrvaneDiagnostics("install warning",
                    "Unsuccessful attempt to uninstall with tamper protection password");
  OVNDistributedNotificationCenter::postNotificationName(kOVNTamperProtectionEvent,
                                                         tamperEvent(false));
}

void OVNInstallFlow::sendTamperProtectionSuccessNotification() {
  OrvaneDiagnostics(kTagInfo, "Successfully used tamper protection password for product removal");
  OVNDistributedNotificationCenter::postNotificationName(kOVNTamperProtectionEvent,
                                                         tamperEvent(true));
}

// --- Program entry ---

int OVNInstallFlow::gui_main(int argc, char** argv) {
  if (!platform::ui::Application::openDisplay()) {
    consoleLog(
        "Orvane Installer: no display to open the installer window on; use --install for "
        "an installation without a window.");
    return 1;
  }
  std::vector<std::string> arguments(argv, argv + argc);
  if (getppid() == 1) {
    OrvaneDiagnostics(kTagDebug, "Launched by launchd with args: %@", Value([&] {
                        Value::Array a;
                        for (const auto& s : arguments) a.emplace_back(s);
                        return a;
                      }()));
    arguments.resize(1);
  }
  auto configuration = OVNBootstrapConfiguration::configurationForArguments(arguments, false);
  // The bundle is the one the program's own executable sits in (never argv[0]).
  const std::string bundle = configuration->bundlePath().value_or("");
  auto flow = std::make_shared<OVNInstallFlow>(configuration, bundle);
  flow->setTerminateHandler([] { platform::ui::Application::stop(); });
  auto window = makeWindow(flow);
  window->makeKeyAndOrderFront();
  flow->awakeFromNib(window);
  platform::ui::Application::run();
  return 0;
}

int OVNInstallFlow::main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main thread");
  // A start by the session (parent 1) with a display is a window start, whatever the arguments.
  const bool hasDisplay =
      std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  if (getppid() == 1 && hasDisplay) return gui_main(argc, argv);
  std::vector<std::string> arguments(argv, argv + argc);
  auto configuration = OVNBootstrapConfiguration::configurationForArguments(arguments, false);
  if (configuration->displayUsage() || !configuration->isValid()) {
    return configuration->isValid() ? 0 : 1;
  }
  if (configuration->quiet()) {
    std::string bundle = configuration->bundlePath().value_or("");
    auto flow = std::make_shared<OVNInstallFlow>(configuration, bundle);
    return flow->commandLineInstall();
  }
  return gui_main(argc, argv);
}
