#pragma once

// The installer window: the banner with its title, the step indicator, the status view with the
// current page (the introduction content, the progress page, the registration page, the
// summary), and the bottom bar with the second and the main button; plus the tamper-protection
// sheet. Every control shows one property of the install flow's window model and follows it:
// the flow asks the window to show its model after each of its handlers (`update`).
//
// The window belongs to the main thread. Each control carries an identifier (the constants
// below), so that tests and tools find it in the window's view tree.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Installer/Installer/OVNInstallerViews.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

class OVNInstallFlow;

namespace ovn_window_id {
inline constexpr const char* kBannerTitle = "bannerTitle";
inline constexpr const char* kStep = "step";  // "step0" .. "step4"
inline constexpr const char* kPageTitle = "pageTitle";
inline constexpr const char* kBusyIndicator = "busyIndicator";
inline constexpr const char* kAlertIconButton = "alertIconButton";
inline constexpr const char* kIntroductionView = "introductionView";
inline constexpr const char* kProgressView = "progressView";
inline constexpr const char* kProgressViewText = "progressViewText";
inline constexpr const char* kProgressText = "progressText";
inline constexpr const char* kDownloadSizeText = "downloadSizeText";
inline constexpr const char* kProgressBar = "progressBar";
inline constexpr const char* kRegistrationStatusView = "registrationStatusView";
inline constexpr const char* kInstallationStatusText = "installationStatusText";
inline constexpr const char* kRegistrationBusyIndicator = "registrationBusyIndicator";
inline constexpr const char* kRegistrationStatusIcon = "registrationStatusIcon";
inline constexpr const char* kRegistrationStatusText = "registrationStatusText";
inline constexpr const char* kPolicyBusyIndicator = "policyBusyIndicator";
inline constexpr const char* kPolicyStatusIcon = "policyStatusIcon";
inline constexpr const char* kPolicyStatusText = "policyStatusText";
inline constexpr const char* kKBAInfoText = "kbaInfoText";
inline constexpr const char* kSummaryView = "summaryView";
inline constexpr const char* kSummaryIcon = "summaryIcon";
inline constexpr const char* kSummaryBodyText = "summaryBodyText";
inline constexpr const char* kSummaryStatusText = "summaryStatusText";
inline constexpr const char* kSummaryRegistrationStatus = "summaryRegistrationStatus";
inline constexpr const char* kSummaryRegistrationIcon = "summaryRegistrationIcon";
inline constexpr const char* kSummaryRegistrationText = "summaryRegistrationText";
inline constexpr const char* kSummaryPolicyIcon = "summaryPolicyIcon";
inline constexpr const char* kSummaryPolicyText = "summaryPolicyText";
inline constexpr const char* kSecondaryButton = "secondaryActionButton";
inline constexpr const char* kMainButton = "nextActionButton";
}  // namespace ovn_window_id

class OVNInstallerWindow {
 public:
  // The window's content size.
  static constexpr double kWidth = 620, kHeight = 500;
  // The steps of the indicator, in order.
  static constexpr std::array<const char*, 5> kStepNames = {"Introduction", "Download", "Install",
                                                            "Registration", "Summary"};
  // The step a page belongs to.
  static int stepForPage(int page);

  // Builds the window and its tamper sheet; the controls send their actions to the flow (held
  // weakly), the window's close and the application's quit go to the flow's terminate.
  explicit OVNInstallerWindow(const std::shared_ptr<OVNInstallFlow>& flow);

  const std::shared_ptr<platform::ui::Window>& window() const { return window_; }
  // Shows the flow's model in every control.
  void update(const OVNInstallFlow& flow);
  // The holder of the introduction content (the flow places the introduction page in it).
  const std::shared_ptr<platform::ui::View>& introductionContainer() const {
    return introductionContainer_;
  }

  // The tamper-protection sheet and its controls.
  const std::shared_ptr<platform::ui::Window>& tamperProtectionSheet() const {
    return tamperProtectionSheet_;
  }
  const std::shared_ptr<platform::ui::TextField>& tamperProtectionPassword() const {
    return tamperProtectionPassword_;
  }
  const std::shared_ptr<platform::ui::TextField>& tamperProtectionInvalid() const {
    return tamperProtectionInvalid_;
  }

 private:
  struct StatusRow {
    std::shared_ptr<platform::ui::ProgressIndicator> busy;
    std::shared_ptr<platform::ui::ImageView> icon;
    std::shared_ptr<platform::ui::TextField> text;
  };
  void buildTamperSheet(const std::weak_ptr<OVNInstallFlow>& flow, const OVNInstallFlow& owner);
  static void showRow(const StatusRow& row, bool hideBusy, bool animateBusy, bool hideIcon,
                      const std::shared_ptr<platform::ui::Image>& icon, const std::string& text);
  std::shared_ptr<platform::ui::Image> image(const std::string& name);

  std::shared_ptr<platform::ui::Window> window_;
  std::shared_ptr<platform::ui::TextField> bannerTitle_;
  std::array<std::shared_ptr<OVNInstallerBoxView>, 5> stepBoxes_;
  std::array<OVNInstallerStep, 5> steps_;
  std::shared_ptr<platform::ui::TextField> pageTitle_;
  std::shared_ptr<platform::ui::ProgressIndicator> busyIndicator_;
  std::shared_ptr<platform::ui::Button> alertIconButton_;
  std::shared_ptr<platform::ui::View> introductionContainer_;
  // The progress page.
  std::shared_ptr<platform::ui::View> progressView_;
  std::shared_ptr<platform::ui::TextView> progressViewText_;
  std::shared_ptr<platform::ui::TextField> progressText_, downloadSizeText_;
  std::shared_ptr<platform::ui::ProgressIndicator> progressBar_;
  // The registration page.
  std::shared_ptr<platform::ui::View> registrationStatusView_;
  std::shared_ptr<platform::ui::TextField> installationStatusText_;
  StatusRow registrationRow_, policyRow_;
  std::shared_ptr<OVNClickableTextField> kbaInfoText_;
  // The summary page.
  std::shared_ptr<platform::ui::View> summaryView_;
  std::shared_ptr<platform::ui::ImageView> summaryIcon_;
  std::shared_ptr<platform::ui::TextView> summaryBodyText_;
  std::shared_ptr<platform::ui::TextField> summaryStatusText_;
  std::shared_ptr<platform::ui::View> summaryRegistrationStatus_;
  StatusRow summaryRegistrationRow_, summaryPolicyRow_;
  // The bottom bar.
  std::shared_ptr<platform::ui::Button> secondaryButton_, mainButton_;
  // The tamper sheet.
  std::shared_ptr<platform::ui::Window> tamperProtectionSheet_;
  std::shared_ptr<platform::ui::TextField> tamperProtectionPassword_;
  std::shared_ptr<platform::ui::TextField> tamperProtectionInvalid_;
  // What the page views show now (to redraw only on change).
  std::string shownKBAMarkup_;
  // The bundle's images, looked up once by name.
  std::optional<platform::foundation::Bundle> bundle_;
  std::map<std::string, std::shared_ptr<platform::ui::Image>> images_;
};
