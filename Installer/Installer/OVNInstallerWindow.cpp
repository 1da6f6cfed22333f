// The installer window the flow shows its model in.
#include "Installer/Installer/OVNInstallerWindow.h"

#include <string>

#include "Installer/Installer/OVNInstallFlow.h"
#include "Installer/Installer/OVNInstallFlowShared.h"
#include "Shared/OVNInstallerState.h"
#include "platform/ui/Application.h"
#include "platform/ui/Resources.h"

using platform::ui::Button;
using platform::ui::Color;
using platform::ui::Font;
using platform::ui::ImageView;
using platform::ui::ProgressIndicator;
using platform::ui::Rect;
using platform::ui::TextField;
using platform::ui::TextLayout;
using platform::ui::TextView;
using platform::ui::View;
namespace id = ovn_window_id;

namespace {

// The titles of the pages, in page order.
constexpr const char* kPageTitles[] = {"Introduction",
                                       "Downloading",
                                       "Installing",
                                       "Summary",
                                       "Checking the system",
                                       "Checking the configuration",
                                       "Checking installed products",
                                       "Registration",
                                       "Checking folder security",
                                       "Checking the products"};

// The disabled control text colour of the configuration row while it waits.
const Color kDisabledText = Color::white(0.55);

// Returns the same pointer with its concrete type, so a control can be created, named and stored
// in one expression.
template <class T>
std::shared_ptr<T> named(std::shared_ptr<T> view, std::string identifier) {
  view->setIdentifier(std::move(identifier));
  return view;
}

std::shared_ptr<ProgressIndicator> spinner(Rect frame, std::string identifier) {
  auto busy = named(std::make_shared<ProgressIndicator>(frame), std::move(identifier));
  busy->setStyle(ProgressIndicator::Style::Spinning);
  return busy;
}

// Starts or stops an indicator's animation as the model says.
void animate(ProgressIndicator& indicator, bool on) {
  // The call goes out on each update, even when the state has not changed, so starting a running
  // indicator or stopping a still one must stay harmless.
  if (on) {
    indicator.startAnimation();
  } else {
    indicator.stopAnimation();
  }
}

// Writes only a differing text. The window is updated after each handler of the flow, so most
// fields would otherwise be rewritten with what they already show.
void setText(TextField& field, const std::string& text) {
  if (field.stringValue() != text) field.setStringValue(text);
}

void setMarkup(TextView& view, const std::string& markup) {
  if (view.markup() != markup) view.setMarkup(markup);
}

}  // namespace

// Turns a page number into an index of kStepNames. The two orders differ: in kPageTitles "Summary"
// stands at 3 and "Registration" at 7, while the indicator puts registration at step 3 and the
// summary at step 4. A new page falls to step 0 unless it gets a case here.
int OVNInstallerWindow::stepForPage(int page) {
  switch (page) {
    case OVNInstallFlow::kDownload:
      return 1;
    case OVNInstallFlow::kInstall:
      return 2;
    case OVNInstallFlow::kRegistration:
      return 3;
    case OVNInstallFlow::kSummary:
      return 4;
    default:
      return 0;  // the introduction and the checks before it
  }
}

// Gives null for an empty name or without a bundle, and keeps no entry for it. Otherwise the
// result of the first lookup is stored, whatever it was, and the same pointer comes back each
// time; the pointer comparisons in showRow and update count on that.
std::shared_ptr<platform::ui::Image> OVNInstallerWindow::image(const std::string& name) {
  if (name.empty() || !bundle_) return nullptr;
  auto it = images_.find(name);
  if (it == images_.end())
    it = images_.emplace(name, platform::ui::imageNamed(*bundle_, name)).first;
  return it->second;
}

// Builds the whole view tree once; later changes go through update. Texts that come from the model
// start empty here, and makeWindow fills them by refreshing right after construction. The bundle
// is set in the initialiser list because the body already asks image() for the alert icon.
OVNInstallerWindow::OVNInstallerWindow(const std::shared_ptr<OVNInstallFlow>& flow)
    : bundle_(flow->bundle_) {
  // The stored actions capture this weak pointer. The flow owns this object, which owns the
  // controls and through them their actions, so a shared pointer in an action would close a cycle
  // and none of them would be freed.
  const std::weak_ptr<OVNInstallFlow> weak = flow;
  // Captures the constructor's parameter by reference, so it may be used only during construction
  // and must not be put into a stored action.
  auto localized = [&flow](const std::string& english) { return flow->localized(english); };
  window_ = std::make_shared<platform::ui::Window>(Rect::make(0, 0, kWidth, kHeight),
                                                   localized("Orvane Installer"));
  auto content = window_->contentView();

  // The banner: "Orvane Endpoint " light, "Installer" bold, in white.
  auto banner = std::make_shared<OVNBannerView>(Rect::make(0, 0, kWidth, 80));
  bannerTitle_ = named(platform::ui::makeLabel(Rect::make(24, 22, 572, 36), ""), id::kBannerTitle);
  bannerTitle_->setFont(Font::system(25));
  bannerTitle_->setTextColor(Color::white(1));
  // Each translated part is escaped by itself, so a "&" or "<" in a translation shows as text and
  // only the bold tags act as markup. The space between the two words belongs to the first key.
  bannerTitle_->setMarkupValue(platform::ui::escapeMarkup(localized("Orvane Endpoint ")) + "<b>" +
                               platform::ui::escapeMarkup(localized("Installer")) + "</b>");
  banner->addSubview(bannerTitle_);
  content->addSubview(banner);

  // The step indicator: one box per step, the current one opaque.
  for (std::size_t i = 0; i < kStepNames.size(); ++i) {
    // Boxes are 108 wide and 118 apart, which leaves gaps of 10. The last one, i = 4, starts at 20
    // + 472 = 492 and ends at 600, so the right margin is 20 like the left one. A sixth step would
    // not fit this spacing.
    auto box = named(std::make_shared<OVNInstallerBoxView>(Rect::make(20 + i * 118.0, 88, 108, 22)),
                     std::string(id::kStep) + std::to_string(i));
    // The box is made in code, so this call is what turns its border on; the flag starts as false
    // and drawRect would draw nothing.
    box->awakeFromNib();
    auto label = platform::ui::makeLabel(Rect::make(2, 3, 104, 16), localized(kStepNames[i]),
                                         Font::system(Font::smallSystemFontSize()));
    label->setAlignment(TextLayout::Align::Center);
    box->addSubview(label);
    content->addSubview(box);
    // This array keeps the box alive, while the step below refers to it weakly. Both use the same
    // index, which update relies on when it reads the alpha from one and sets the state through
    // the other.
    stepBoxes_[i] = box;
    steps_[i].setBox(box);
  }

  // The status view: the page's title with the busy indicator and the alert icon beside it, and
  // the page below.
  auto status = std::make_shared<OVNStatusView>(Rect::make(20, 118, 580, 312));
  pageTitle_ = named(platform::ui::makeLabel(Rect::make(16, 10, 500, 28), "", Font::boldSystem(15)),
                     id::kPageTitle);
  status->addSubview(pageTitle_);
  busyIndicator_ = spinner(Rect::make(546, 14, 20, 20), id::kBusyIndicator);
  status->addSubview(busyIndicator_);
  // Centred on the same point as the busy indicator, (556, 24), so the two cover each other when
  // both are visible. Their states come from separate model values.
  alertIconButton_ =
      named(std::make_shared<Button>(Rect::make(544, 12, 24, 24)), id::kAlertIconButton);
  alertIconButton_->setBordered(false);
  alertIconButton_->setImage(image("ico_st_error"));
  alertIconButton_->setHidden(true);
  alertIconButton_->setAction([weak](platform::ui::Control&) {
    if (auto self = weak.lock()) self->alertIconClicked();
  });
  status->addSubview(alertIconButton_);
  // The four page views share this frame and lie on top of each other; update leaves at most one
  // of them visible. It ends at 40 + 266 = 306, inside the status view's height of 312, so the
  // outline stays uncovered.
  const Rect page = Rect::make(10, 40, 560, 266);
  introductionContainer_ = named(std::make_shared<View>(page), id::kIntroductionView);
  status->addSubview(introductionContainer_);

  // The progress page: the document, the progress line with the size, the bar.
  progressView_ = named(std::make_shared<View>(page), id::kProgressView);
  progressViewText_ =
      named(std::make_shared<TextView>(Rect::make(6, 4, 548, 150)), id::kProgressViewText);
  // Without its own background the text lies directly on the white of the status view.
  progressViewText_->setDrawsBackground(false);
  progressViewText_->setEditable(false);
  progressView_->addSubview(progressViewText_);
  progressText_ =
      named(platform::ui::makeLabel(Rect::make(6, 176, 400, 20), ""), id::kProgressText);
  progressView_->addSubview(progressText_);
  downloadSizeText_ = named(platform::ui::makeLabel(Rect::make(406, 176, 148, 20), "",
                                                    Font::system(Font::smallSystemFontSize())),
                            id::kDownloadSizeText);
  downloadSizeText_->setAlignment(TextLayout::Align::Right);
  progressView_->addSubview(downloadSizeText_);
  progressBar_ =
      named(std::make_shared<ProgressIndicator>(Rect::make(6, 204, 548, 14)), id::kProgressBar);
  // The flow's progress value is written to the bar unscaled, so 100 is the full bar.
  progressBar_->setMaxValue(100);
  progressView_->addSubview(progressBar_);
  status->addSubview(progressView_);

  // The registration page: "Software installed", the registration and configuration rows (busy
  // indicator and status icon share the row's start), the knowledge-base line.
  registrationStatusView_ = named(std::make_shared<View>(page), id::kRegistrationStatusView);
  installationStatusText_ =
      named(platform::ui::makeLabel(Rect::make(6, 8, 548, 22), "", Font::boldSystem(13)),
            id::kInstallationStatusText);
  registrationStatusView_->addSubview(installationStatusText_);
  // Creates one status row at height y, stores its controls in r and adds them to the parent. The
  // indicator and the icon get the same frame, so the hide flags given to showRow decide which of
  // them is seen. The text starts at 36, which is 10 past the icon's right edge at 26.
  auto row = [](View& parent, double y, StatusRow& r, const char* busy, const char* icon,
                const char* text) {
    r.busy = spinner(Rect::make(6, y, 20, 20), busy);
    r.icon = named(std::make_shared<ImageView>(Rect::make(6, y, 20, 20)), icon);
    r.text = named(platform::ui::makeLabel(Rect::make(36, y + 1, 512, 20), ""), text);
    parent.addSubview(r.busy);
    parent.addSubview(r.icon);
    parent.addSubview(r.text);
  };
  row(*registrationStatusView_, 48, registrationRow_, id::kRegistrationBusyIndicator,
      id::kRegistrationStatusIcon, id::kRegistrationStatusText);
  row(*registrationStatusView_, 80, policyRow_, id::kPolicyBusyIndicator, id::kPolicyStatusIcon,
      id::kPolicyStatusText);
  kbaInfoText_ =
      named(std::make_shared<OVNClickableTextField>(Rect::make(6, 236, 548, 20)), id::kKBAInfoText);
  kbaInfoText_->setFont(Font::system(Font::smallSystemFontSize()));
  kbaInfoText_->setAction([weak](platform::ui::Control&) {
    if (auto self = weak.lock()) self->showKBALink();
  });
  registrationStatusView_->addSubview(kbaInfoText_);
  status->addSubview(registrationStatusView_);

  // The summary page: the icon beside the document, what the run ended with, and the
  // registration rows of a successful run.
  summaryView_ = named(std::make_shared<View>(page), id::kSummaryView);
  summaryIcon_ = named(std::make_shared<ImageView>(Rect::make(6, 6, 64, 64)), id::kSummaryIcon);
  summaryView_->addSubview(summaryIcon_);
  summaryBodyText_ =
      named(std::make_shared<TextView>(Rect::make(86, 4, 468, 96)), id::kSummaryBodyText);
  summaryBodyText_->setDrawsBackground(false);
  summaryBodyText_->setEditable(false);
  summaryView_->addSubview(summaryBodyText_);
  // This label and the registration rows below occupy overlapping frames under the document. Each
  // is hidden by its own model value in update: the label when its text is empty, the rows by
  // their flag.
  summaryStatusText_ = named(platform::ui::makeLabel(Rect::make(86, 108, 468, 90), "",
                                                     Font::system(Font::smallSystemFontSize())),
                             id::kSummaryStatusText);
  summaryView_->addSubview(summaryStatusText_);
  // The offset of 80 plus the row's own 6 puts the icons at 86, in line with the left edge of the
  // document above.
  summaryRegistrationStatus_ =
      named(std::make_shared<View>(Rect::make(80, 112, 474, 64)), id::kSummaryRegistrationStatus);
  // The summary rows reuse the row layout, but their busy indicators stay hidden and still,
  // because update passes fixed values for them.
  row(*summaryRegistrationStatus_, 4, summaryRegistrationRow_, "", id::kSummaryRegistrationIcon,
      id::kSummaryRegistrationText);
  row(*summaryRegistrationStatus_, 36, summaryPolicyRow_, "", id::kSummaryPolicyIcon,
      id::kSummaryPolicyText);
  summaryView_->addSubview(summaryRegistrationStatus_);
  status->addSubview(summaryView_);
  content->addSubview(status);

  // The bottom bar: the second button quits (through terminate), the main button moves on.
  content->addSubview(std::make_shared<OVNBottomBarView>(Rect::make(0, 440, kWidth, 60)));
  // The buttons are children of the content view, not of the bar, so their frames are in window
  // coordinates, and they are added after the bar to lie above it. From 454 to 486 they sit
  // centred in the bar's 440 to 500.
  secondaryButton_ =
      named(std::make_shared<Button>(Rect::make(392, 454, 100, 32), localized("Quit")),
            id::kSecondaryButton);
  secondaryButton_->setAction([weak](platform::ui::Control&) {
    if (auto self = weak.lock()) self->terminate();
  });
  content->addSubview(secondaryButton_);
  // Created without a title: update sets it from the model, as the same button serves each page.
  mainButton_ = named(std::make_shared<Button>(Rect::make(500, 454, 100, 32)), id::kMainButton);
  mainButton_->setAction([weak](platform::ui::Control&) {
    if (auto self = weak.lock()) self->nextActionButtonPressed();
  });
  content->addSubview(mainButton_);

  // The window's close and the application's quit are the flow's terminate: the window stays
  // until the flow quits the application (or never, on the install page).
  window_->setShouldClose([weak](platform::ui::Window&) {
    if (auto self = weak.lock()) self->terminate();
    return false;
  });
  platform::ui::Application::setQuitHandler([weak] {
    if (auto self = weak.lock()) self->terminate();
  });

  // The weak pointer goes into the sheet's stored actions, the reference serves only the
  // translations made during the call.
  buildTamperSheet(weak, *flow);
}

// Builds the sheet and keeps it in a member without showing it. The two buttons have no member of
// their own; the sheet's content view holds them.
void OVNInstallerWindow::buildTamperSheet(const std::weak_ptr<OVNInstallFlow>& weak,
                                          const OVNInstallFlow& flow) {
  // The tamper-protection sheet: the password, its invalid mark, "Cancel" and "OK".
  auto sheet = std::make_shared<platform::ui::Window>(Rect::make(0, 0, 420, 150),
                                                      flow.localized("Tamper protection"));
  auto sheetContent = sheet->contentView();
  sheetContent->addSubview(platform::ui::makeLabel(
      Rect::make(20, 16, 380, 40),
      flow.localized("Enter the tamper protection password of the installed product.")));
  tamperProtectionPassword_ = platform::ui::makeEntryField(Rect::make(20, 60, 330, 28), true);
  // Each edit must reach the model, because update writes the model's password back into the field
  // whenever the two differ. Without this handler the next refresh would wipe what the user typed.
  tamperProtectionPassword_->setTextDidChange([weak](const std::string& text) {
    if (auto self = weak.lock()) self->controlTextDidChange(text);
  });
  sheetContent->addSubview(tamperProtectionPassword_);
  tamperProtectionInvalid_ = platform::ui::makeLabel(Rect::make(358, 60, 40, 28), "!");
  tamperProtectionInvalid_->setTextColor(Color{0.8, 0.1, 0.1, 1});
  tamperProtectionInvalid_->setHidden(true);
  sheetContent->addSubview(tamperProtectionInvalid_);
  auto cancel = std::make_shared<Button>(Rect::make(200, 104, 96, 30), flow.localized("Cancel"));
  cancel->setAction([weak](platform::ui::Control&) {
    if (auto self = weak.lock()) self->cancelTamperProtectionSheet();
  });
  auto confirm = std::make_shared<Button>(Rect::make(304, 104, 96, 30), flow.localized("OK"));
  // The carriage return makes the Return key press this button.
  confirm->setKeyEquivalent("\r");
  confirm->setAction([weak](platform::ui::Control&) {
    if (auto self = weak.lock()) {
      // The password is read from the field at the moment of the press. The window is reached
      // through the flow instead of a captured pointer to this object; makeWindow assigns
      // installerWindow_ only after the constructor has returned, so the action must not run
      // before that.
      self->checkTamperPassword(self->installerWindow_->tamperProtectionPassword()->stringValue());
    }
  });
  sheetContent->addSubview(cancel);
  sheetContent->addSubview(confirm);
  tamperProtectionSheet_ = sheet;
}

// Brings one row in line with the model. Hiding and animating are separate flags, so a hidden
// indicator is not stopped by being hidden; the caller has to pass both.
void OVNInstallerWindow::showRow(const StatusRow& row, bool hideBusy, bool animateBusy,
                                 bool hideIcon, const std::shared_ptr<platform::ui::Image>& icon,
                                 const std::string& text) {
  row.busy->setHidden(hideBusy);
  animate(*row.busy, animateBusy);
  row.icon->setHidden(hideIcon);
  // Compares pointers, not pictures, which works because image() returns the same object for a
  // name. A null icon clears the one shown before.
  if (row.icon->image() != icon) row.icon->setImage(icon);
  setText(*row.text, text);
}

// Copies the model into the controls and changes nothing in the flow, so it can run at any time
// after construction. Most writes are skipped when the control already has the value. The page
// views are shown or hidden before the progress bar is animated, because that step asks whether
// the progress page is hidden.
void OVNInstallerWindow::update(const OVNInstallFlow& flow) {
  const OVNInstallFlow::Model& m = flow.model();
  const int page = flow.currentProgressViewState();

  // The tamper sheet.
  tamperProtectionInvalid_->setHidden(m.tamperProtectionInvalidHidden);
  // While the user types, the field and the model agree, so the field is left alone; a write
  // happens when the flow itself changes the password, for example by emptying it.
  if (tamperProtectionPassword_->stringValue() != m.tamperProtectionPassword) {
    tamperProtectionPassword_->setStringValue(m.tamperProtectionPassword);
  }

  // The steps and the page's title.
  const int step = stepForPage(page);
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const bool current = static_cast<int>(i) == step;
    // The first update sets every box's alpha; later ones only the steps that change.
    if (steps_[i].current() != current || (stepBoxes_[i]->alphaValue() == 1.0 && !current)) {
      // Going from the download to the install page, step 1 loses the flag and step 2 gains it.
      // Steps 0, 3 and 4 have a matching flag and an alpha of 0.5 already, so they are skipped.
      steps_[i].setCurrent(current);
    }
  }
  // The bound of 10 is the length of kPageTitles and must grow with it, or a new page would show
  // no title of its own. The titles are English keys and are translated here.
  setText(*pageTitle_, flow.localized(page >= 0 && page < 10 ? kPageTitles[page] : ""));

  // Which page view the status view shows: the check pages show the introduction, busy.
  const bool introduction =
      page == OVNInstallFlow::kIntroduction || page == OVNInstallFlow::kSystemCheck ||
      page == OVNInstallFlow::kConfigurationCheck || page == OVNInstallFlow::kCrossGradeCheck ||
      page == OVNInstallFlow::kFolderSecurityCheck ||
      page == OVNInstallFlow::kProductAssignmentCheck;
  // A page number that none of these four tests knows leaves all the page views hidden.
  introductionContainer_->setHidden(!introduction);
  progressView_->setHidden(page != OVNInstallFlow::kDownload && page != OVNInstallFlow::kInstall);
  registrationStatusView_->setHidden(page != OVNInstallFlow::kRegistration);
  summaryView_->setHidden(page != OVNInstallFlow::kSummary);

  // The busy indicator and the alert icon of the check pages.
  animate(*busyIndicator_, m.shouldAnimateBusyIndicator);
  alertIconButton_->setHidden(!m.shouldShowVerificationAlertIcon);

  // The progress page.
  setMarkup(*progressViewText_, m.progressViewText.value_or(""));
  setText(*progressText_, m.progressText);
  setText(*downloadSizeText_, m.downloadSizeText.value_or(""));
  // The exact comparison is enough here: it only has to notice that the flow's number is no longer
  // the one written last.
  if (progressBar_->doubleValue() != flow.progressValue()) {
    progressBar_->setDoubleValue(flow.progressValue());
  }
  if (progressBar_->isIndeterminate() != flow.isIndeterminateProgress()) {
    progressBar_->setIndeterminate(flow.isIndeterminateProgress());
  }
  // The bar moves while it has no value to show and the page asks for animation.
  animate(*progressBar_, m.shouldAnimateProgressBar && flow.isIndeterminateProgress() &&
                             !progressView_->isHidden());

  // The registration page.
  setText(*installationStatusText_, m.installationStatusText);
  showRow(registrationRow_, m.shouldHideRegistrationBusyIndicator,
          m.shouldAnimateRegistrationBusyIndicator, m.shouldHideRegistrationStatusIconImage,
          image(m.registrationStatusIconImage), m.registrationStatusText);
  showRow(policyRow_, m.shouldHidePolicyBusyIndicator, m.shouldAnimatePolicyBusyIndicator,
          m.shouldHidePolicyStatusIconImage, image(m.policyStatusIconImage), m.policyStatusText);
  // Set on each update in both directions, so the row turns black again as soon as the flag is
  // cleared.
  policyRow_.text->setTextColor(m.policyStatusLabelDisabled ? kDisabledText : Color::black());
  // The knowledge-base line: its text, then the link.
  std::string kbaMarkup;
  // With no text the markup stays empty, and the line is hidden further down.
  if (!m.kbaInfoText.empty()) {
    const std::string linkText = "KBA " + std::to_string(kOVNKBARegistration);
    std::string lead = m.kbaInfoText;
    // Cuts the article's name off the end of the text, so that it appears once, as the link. If
    // the number were 12, "See KBA 12" has 10 characters and "KBA 12" has 6: the tail from
    // position 4 matches and "See " remains. The length is tested first because the unsigned
    // subtraction would wrap around for a shorter text. A text with another ending is kept whole
    // and the link is put after it.
    if (lead.size() >= linkText.size() &&
        lead.compare(lead.size() - linkText.size(), linkText.size(), linkText) == 0) {
      lead.resize(lead.size() - linkText.size());
    }
    platform::foundation::AttributedString text(lead);
    text.append(OVNLinkUtilities::hyperlinkFromString(linkText, m.kbaInfoLink));
    kbaMarkup = platform::ui::markupFromAttributedString(text);
  }
  // Compared with the markup written last, which also covers the link's target: a new link under
  // the same text still causes a rewrite.
  if (kbaMarkup != shownKBAMarkup_) {
    shownKBAMarkup_ = kbaMarkup;
    // The plain text is written first and the markup second, so the form with the link is the last
    // one the field receives.
    kbaInfoText_->setStringValue(m.kbaInfoText);
    kbaInfoText_->setMarkupValue(kbaMarkup);
  }
  kbaInfoText_->setHidden(m.kbaInfoText.empty());

  // The summary page.
  const auto summaryIcon = image(m.summaryIconImage);
  if (summaryIcon_->image() != summaryIcon) summaryIcon_->setImage(summaryIcon);
  setMarkup(*summaryBodyText_, m.summaryBodyText.value_or(""));
  setText(*summaryStatusText_, m.summaryStatusText);
  // An empty label is hidden so that it does not lie over the registration rows, which share its
  // area.
  summaryStatusText_->setHidden(m.summaryStatusText.empty());
  summaryRegistrationStatus_->setHidden(m.shouldHideRegistrationStatus);
  // The rows repeat the model values of the registration page, so both pages tell the same result.
  // The fixed true and false keep the indicator hidden and stopped.
  showRow(summaryRegistrationRow_, true, false, m.shouldHideRegistrationStatusIconImage,
          image(m.registrationStatusIconImage), m.registrationStatusText);
  showRow(summaryPolicyRow_, true, false, m.shouldHidePolicyStatusIconImage,
          image(m.policyStatusIconImage), m.policyStatusText);

  // The bottom bar.
  secondaryButton_->setHidden(m.shouldHideSecondaryActionButton);
  if (mainButton_->title() != m.nextActionButtonTitle)
    mainButton_->setTitle(m.nextActionButtonTitle);
  // On the summary, registration and download pages the button is enabled whatever the flag says;
  // on the others, such as the install page, the flag alone decides. Hiding is separate, so an
  // enabled button can still be out of sight.
  mainButton_->setEnabled(m.shouldEnableNextActionButton || page == OVNInstallFlow::kSummary ||
                          page == OVNInstallFlow::kRegistration ||
                          page == OVNInstallFlow::kDownload);
  mainButton_->setHidden(m.shouldHideNextActionButton);
}

// --- The flow's side ---

std::shared_ptr<platform::ui::Window> OVNInstallFlow::makeWindow(
    const std::shared_ptr<OVNInstallFlow>& flow) {
  // The member must be assigned before the refresh, which does nothing while it is null; the
  // window would otherwise be returned with empty texts and all its pages visible. A second call
  // replaces the earlier window object.
  flow->installerWindow_ = std::make_shared<OVNInstallerWindow>(flow);
  flow->refreshWindow();
  return flow->installerWindow_->window();
}

void OVNInstallFlow::refreshWindow() {
  // Without a window there is nothing to show, so handlers may call this before makeWindow has
  // run.
  if (installerWindow_) installerWindow_->update(*this);
}
