// The install flow's alerts, knowledge-base links and tamper-protection sheet.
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
#include "platform/ui/Application.h"
#include "platform/ui/Resources.h"

namespace fs = std::filesystem;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::foundation::Value;

using namespace ovn_install_flow;

// --- Links ---

std::string OVNLinkUtilities::localeSupportedForLanguages(
    const std::vector<std::string>& languages) {
  // The codes are bare, lower-case and compared exactly, so a name that starts with "DE" finds
  // nothing here.
  static const std::vector<std::pair<std::string, std::string>> kLocales = {
      {"en", "en-us"}, {"fr", "fr-fr"}, {"de", "de-de"},
      {"it", "it-it"}, {"ja", "ja-jp"}, {"es", "es-es"}};
  // The first listed language that has an entry wins, not simply the first language: {"zh_CN",
  // "fr_FR"} skips Chinese and gives "fr-fr". A name without a separator, such as "it", is used
  // whole, because substr() reads npos as "to the end".
  for (const std::string& language : languages) {
    // "de-CH" and this system's "de_CH" both name German first.
    const std::string base = language.substr(0, language.find_first_of("-_"));
    for (const auto& [code, locale] : kLocales) {
      if (base == code) return locale;
    }
  }
  // Reached for an empty list too, so the result is usable in an address whatever the preferences
  // hold.
  return "en-us";
}

std::string OVNLinkUtilities::localeSupportedForOrvaneQuarnel() {
  return localeSupportedForLanguages(platform::ui::preferredLanguages());
}

std::string OVNLinkUtilities::updateWithLocaleURL(const std::optional<std::string>& url) {
  if (!url || url->empty()) return {};
  const std::size_t first = url->find("%@");
  // The second search starts two characters on, just past the first placeholder. An address that
  // is already filled comes back as it is, so passing one through here twice does no harm.
  if (first == std::string::npos || url->find("%@", first + 2) != std::string::npos) return *url;
  std::string filled = *url;
  filled.replace(first, 2, localeSupportedForOrvaneQuarnel());
  return filled;
}

// The returned copy is made while the lock is held, so the caller keeps no reference to the shared
// setting.
std::string OVNLinkUtilities::knowledgeBaseHost() {
  std::lock_guard lock(settingsMutex());
  return knowledgeBaseHostStorage();
}

// Addresses built earlier keep the old host, since each one is a finished string. Set the host
// before any links are made.
void OVNLinkUtilities::setKnowledgeBaseHost(std::string host) {
  std::lock_guard lock(settingsMutex());
  knowledgeBaseHostStorage() = std::move(host);
}

// The locale is left open so that it is chosen when the link is made or opened, not when the
// template is stored.
std::string OVNLinkUtilities::addressTemplateForKBA(std::uint64_t article) {
  return "https://" + knowledgeBaseHost() + "/kb/%@/" + std::to_string(article);
}

platform::foundation::AttributedString OVNLinkUtilities::hyperlinkFromString(
    const std::string& text, const std::string& address) {
  platform::foundation::AttributedStringAttributes attributes;
  // Both a template and a finished address work here, because an address without a placeholder
  // passes through unchanged.
  attributes.link = updateWithLocaleURL(address);
  // The selected content's background colour of the system's light appearance.
  attributes.color = platform::foundation::AttributedStringColor{0.0, 0.39, 0.88, 1.0};
  return platform::foundation::AttributedString(text, attributes);
}

platform::foundation::AttributedString OVNLinkUtilities::createHyperlinkForKBA(
    std::uint64_t article) {
  return hyperlinkFromString("KBA " + std::to_string(article), addressTemplateForKBA(article));
}

// The sentence is joined from three pieces so that just the middle one carries the link. The outer
// pieces are localized separately, and the trailing space of the first belongs to its lookup text.
std::shared_ptr<OVNAccessoryTextView> OVNLinkUtilities::createFurtherInformationAccessoryViewForKBA(
    std::uint64_t article, const std::function<std::string(const std::string&)>& localize) {
  // An empty std::function would throw when called, so without a translator the English text is
  // used.
  auto text = [&](const std::string& english) { return localize ? localize(english) : english; };
  platform::foundation::AttributedString body(text("Further information is available in "));
  body.append(createHyperlinkForKBA(article));
  body.append(text("."));
  const platform::ui::Font font = platform::ui::Font::system(11);
  // The text is measured with the same font and width the view gets below. Change either in one
  // place alone and the view's height no longer fits its text.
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

// --- Alerts ---

void OVNInstallFlow::showCheckAlert(const std::string& message, const std::string& informative,
                                    std::uint64_t article) {
  // The command line has no window: it shows nothing and relies on the state alone.
  if (quiet()) return;
  // Callers pass English text and the localizing happens here, so a caller that localized first
  // would have its text looked up twice.
  auto alert = platform::ui::Alert::make();
  alert->setAlertStyle(platform::ui::Alert::Style::Critical);
  alert->addButtonWithTitle(localized("OK"));
  alert->setMessageText(localized(message));
  alert->setInformativeText(localized(informative));
  // Article 0 stands for "no article": the alert then has no accessory line, as with the
  // cross-grade alert.
  if (article != 0) {
    alert->setAccessoryView(OVNLinkUtilities::createFurtherInformationAccessoryViewForKBA(
        article, [this](const std::string& english) { return localized(english); }));
  }
  // The completion holds a weak reference, so an open alert does not keep the flow alive. If the
  // flow is gone when the alert closes, nothing happens.
  std::weak_ptr<OVNOrvaneBootstrapAppDelegate> weak = weak_from_this();
  // The button code is ignored because OK is the sole button. The follow-up is queued rather than
  // called, so alertSheetClosed() runs after the alert's completion has returned.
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
  // Without a checker the shorter text is used; the encryption line appears when the checker
  // reports that conflict.
  const std::string requirements =
      preflight_ && preflight_->isInvalidSystemForDeviceEncryption()
          ? "Below are the minimum requirements:\n\nPlatform:  12.4\nFree Disk Space:    1.5 "
            "GB\nCannot have VLR 8 Enterprise Full Disk Encryption installed\n\n"
          : "Below are the minimum requirements:\n\nPlatform:  12.4\nFree Disk Space:    1.5 "
            "GB\n\n";
  // Logged before showCheckAlert(), which returns early on a quiet run, so the command line still
  // leaves a record of the failed requirements.
  OrvaneDiagnostics(kTagError, "%@\n%@", message, requirements);
  showCheckAlert(message, requirements, 0);
}

// Like the other check alerts this takes no arguments, so a pointer to it fits failCheck() and the
// model's alertIconAction, through which the alert icon can show it again.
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
  // Raised before the question opens and lowered in cancelConfirmationAlertDidEnd(), so
  // isWaitingForUserInput() is true as long as the answer is outstanding.
  isWaitingForUserInput_ = true;
  if (quiet()) return;
  auto alert = platform::ui::Alert::make();
  alert->setAlertStyle(platform::ui::Alert::Style::Warning);
  // The order matters: the first button added answers with FirstButtonReturn, which is taken as
  // "cancel the download". Swapping the two buttons would reverse the user's answer.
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
    // The state is set first, so it already reads as cancelled when cancelDownload() and
    // nextAction() run.
    setCurrentInstallationState(OVNInstallerStateUserCancelled);
    cancelDownload();
    nextAction(false);
  }
  // After Continue, this picks up a download that finished while the question was open; otherwise
  // nothing in this method would move the flow on.
  if (currentInstallationState() == OVNInstallerStateDownloaded) nextAction(false);
}

void OVNInstallFlow::showKBALink() {
  if (model_.kbaInfoLink.empty()) return;
  const std::string address = OVNLinkUtilities::updateWithLocaleURL(model_.kbaInfoLink);
  // Recorded before the attempt, so the address is kept even if opening it fails. A failure is
  // logged and the page stays as it is.
  lastOpenedLink_ = address;
  std::string error;
  if (!platform::ui::openURL(address, &error)) {
    OrvaneDiagnostics(kTagError, "Unable to open %@: %@", address, error);
  }
}

// --- Tamper-protection sheet ---

void OVNInstallFlow::displayTamperProtectionSheet() {
  // The model is updated with or without a window, so a headless run can follow the sheet through
  // tamperSheetShown.
  model_.tamperProtectionInvalidHidden = true;
  model_.tamperSheetShown = true;
  if (window_ && installerWindow_) {
    installerWindow_->tamperProtectionInvalid()->setHidden(true);
    // No completion is passed: checkTamperPassword() and cancelTamperProtectionSheet() call
    // tamperProtectionSheetDidEnd() themselves.
    window_->beginSheet(installerWindow_->tamperProtectionSheet(), nullptr);
  }
}

void OVNInstallFlow::controlTextDidChange(const std::string& text) {
  const RefreshOnReturn refresh{this};
  model_.tamperProtectionPassword = text;
  // An empty field shows the invalid mark, and typing anything hides it again, including the mark
  // left by a wrong password.
  if (text.empty()) {
    model_.tamperProtectionInvalidHidden = false;
    model_.tamperProtectionInvalidToolTip = localized(kTamperToolTip);
  } else {
    model_.tamperProtectionInvalidHidden = true;
  }
}

// A right password ends the sheet and leads to the download page. The first and second wrong ones
// clear the field, show the mark and leave the sheet open; the third ends the sheet and leads to
// the summary.
void OVNInstallFlow::checkTamperPassword(const std::string& password) {
  const RefreshOnReturn refresh{this};
  model_.tamperProtectionPassword = password;
  // The check reads the password back from the configuration, so it has to be stored there first.
  bootstrapConfiguration()->setTamperPasswordArgument(password);
  if (OVNTamperProtection::checkTamperPassword(bootstrapConfiguration()->tamperPassword())) {
    sendTamperProtectionSuccessNotification();
    tamperProtectionSheetDidEnd(1);
    return;
  }
  // The count lives outside the flow object, and cancelling the sheet does not reset it: two wrong
  // tries, a cancel and one more wrong try make three.
  const int attempts = ++tamperAttempts();
  model_.tamperProtectionPassword.clear();
  model_.tamperProtectionInvalidHidden = false;
  model_.tamperProtectionInvalidToolTip = localized(kTamperToolTip);
  if (attempts == 3) {
    sendTamperProtectionFailureNotification();
    // This must come before the sheet ends, because tamperProtectionSheetDidEnd() picks the page
    // from this state. The other way round, the third failure would lead to the download page.
    setCurrentInstallationState(OVNInstallerStateTamperAuthenticationFailed);
    tamperProtectionSheetDidEnd(1);
  }
}

void OVNInstallFlow::cancelTamperProtectionSheet() { tamperProtectionSheetDidEnd(0); }

void OVNInstallFlow::tamperProtectionSheetDidEnd(long returnCode) {
  const RefreshOnReturn refresh{this};
  model_.tamperSheetShown = false;
  // The sheet is ended just when it is the one attached, so a headless run or a different open
  // sheet is left alone.
  if (window_ && installerWindow_ &&
      window_->attachedSheet() == installerWindow_->tamperProtectionSheet()) {
    window_->endSheet(*installerWindow_->tamperProtectionSheet(), returnCode);
  }
  // A non-zero code means the sheet is finished, not that the password was right; the installation
  // state tells the two apart.
  if (returnCode != 0) {
    setCurrentProgressViewState(
        currentInstallationState() == OVNInstallerStateTamperAuthenticationFailed ? kSummary
                                                                                  : kDownload);
    return;
  }
  // Cancelling drops the typed text and returns to the introduction, with the main button enabled
  // so the user can try again.
  model_.tamperProtectionPassword.clear();
  setCurrentProgressViewState(kIntroduction);
  model_.shouldEnableNextActionButton = true;
}

// Sent once, at the third wrong password, not for each attempt.
void OVNInstallFlow::sendTamperProtectionFailureNotification() {
  OrvaneDiagnostics("install warning",
                    "Unsuccessful attempt to uninstall with tamper protection password");
  OVNDistributedNotificationCenter::postNotificationName(kOVNTamperProtectionEvent,
                                                         tamperEvent(false));
}

// Success and failure share one event name, so a receiver has to tell them apart by the payload
// from tamperEvent().
void OVNInstallFlow::sendTamperProtectionSuccessNotification() {
  OrvaneDiagnostics(kTagInfo, "Successfully used tamper protection password for product removal");
  OVNDistributedNotificationCenter::postNotificationName(kOVNTamperProtectionEvent,
                                                         tamperEvent(true));
}
