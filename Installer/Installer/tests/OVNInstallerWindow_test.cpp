// The installer window under Xvfb, found by its view tree: each page shows the controls of its
// part of the window model, the controls follow the model, and the window's close goes through
// the flow's quit rules page by page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Installer/Installer/OVNInstallFlow.h"
#include "Installer/Installer/tests/PassingMachine.h"
#include "Shared/OVNFilePermissionsChecker.h"
#include "Shared/OVNSystemProfiler.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRoot.h"
#include "platform/testing/TempRootTest.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Canvas.h"

// The sanitizer's runtime calls this at start-up for its default options. With the fast unwinder
// off, allocation stacks do not depend on frame pointers, so they stay readable through toolkit
// libraries built without them.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

namespace fs = std::filesystem;
namespace id = ovn_window_id;
using platform::foundation::Value;
using platform::ui::Alert;
using platform::ui::Application;
using platform::ui::ProgressIndicator;
using platform::ui::TextField;
using platform::ui::View;

using installer_testing::kBundle;
// Compared whole with an alert's message or informative text, so a changed word in the alert makes
// the count 0 and the wait for it runs out.
constexpr const char* kVerification =
    "Your system does not meet the minimum system requirements for Orvane Conclave Endpoint.";
constexpr const char* kCancelQuestion = "Are you sure you want to cancel the download?";

// Looks in two fixed folders, not along PATH. An empty result makes the whole suite skip rather
// than fail.
std::optional<std::string> findXvfb() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/Xvfb";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// An alert that carries the text in both places still adds one, since the two comparisons are
// joined before the sum. Waiting for exactly 1 therefore also catches the same question shown
// twice.
std::size_t alertsWith(const std::string& message) {
  std::size_t n = 0;
  for (const auto& alert : Alert::shownAlerts()) {
    n += alert->messageText() == message || alert->informativeText() == message;
  }
  return n;
}

// Presses a button of the first matching alert, counted from 0. The button must exist: the index
// is not checked. It returns straight after the click, so the loop does not go on over a list that
// the answer may have changed.
bool answerAlert(const std::string& message, std::size_t button) {
  for (const auto& alert : Alert::shownAlerts()) {
    if (alert->messageText() == message || alert->informativeText() == message) {
      alert->buttons()[button]->performClick();
      return true;
    }
  }
  return false;
}

// The display, its server and the settings folders belong to the suite; the machine, the flow and
// the window belong to one test. A test sets up its machine first, then calls open(), then drives
// the flow and waits for the window to follow.
class InstallerWindowTest : public platform::testing::TempRootTest {
 protected:
  // One display for the whole suite: a process opens its display once.
  static void SetUpTestSuite() {
    const auto xvfb = findXvfb();
    if (!xvfb) {
      // Kept for SetUp(), which skips each test with this text; a suite without a display thus
      // reports why it did nothing.
      skipReason() = "Xvfb is not installed (package xvfb)";
      return;
    }
    // No socket file (the abstract socket only): the server is killed at the end and would leave
    // one in /tmp/.X11-unix.
    server() = std::make_unique<platform::testing::PeerProcess>(
        *xvfb, std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-nolisten", "unix",
                                        "-screen", "0", "800x600x24"});
    // Xvfb picks a free display number and writes it to descriptor 1 once it accepts clients, so
    // this line also waits for the server. A line "99" becomes DISPLAY ":99".
    const auto display = server()->readLine();
    if (!display) {
      skipReason() = "Xvfb did not report its display";
      return;
    }
    ::setenv("DISPLAY", (":" + *display).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::setenv("LANGUAGE", "en", 1);
    // Empty folders in place of the user's own, so saved settings and caches neither change the
    // result nor get written to.
    xdgRoot() = std::make_unique<platform::testing::TempRoot>();
    for (const char* name :
         {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      // The variable's name serves as the folder's name, which keeps the four apart.
      const auto dir = xdgRoot()->root() / name;
      fs::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
    // Comes last, since the toolkit reads the variables set above as it starts.
    if (!Application::openDisplay()) skipReason() = "the display did not open";
  }
  // The function-local statics would otherwise live until the process exits; resetting them here
  // ends the server and removes the folders with the suite.
  static void TearDownTestSuite() {
    server().reset();
    xdgRoot().reset();
  }
  static std::string& skipReason() {
    static std::string reason;
    return reason;
  }
  static std::unique_ptr<platform::testing::PeerProcess>& server() {
    static std::unique_ptr<platform::testing::PeerProcess> s;
    return s;
  }
  static std::unique_ptr<platform::testing::TempRoot>& xdgRoot() {
    static std::unique_ptr<platform::testing::TempRoot> r;
    return r;
  }

  // GTEST_SKIP returns from here and the test body does not run, but TearDown() still does.
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    if (::geteuid() != 0) GTEST_SKIP() << "the key folders must be owned by root";
    // A machine that passes every check, and the application's own resources.
    ASSERT_NO_FATAL_FAILURE(installer_testing::layPassingMachine(
        tempRoot(), [this] { return installer_testing::profile(systemMajor); }));
    // open() gives the flow this bundle's path, so the pages find their pictures and documents
    // under the test's root.
    fs::copy(INSTALLER_RESOURCES, tempRoot().path(std::string(kBundle) + "/Contents/Resources"),
             fs::copy_options::recursive);
    // The daemon's start: the test speaks as the daemon through the listener's entry points.
    OVNInstallFlow::setLauncherForTesting([](OVNInstallFlow&) { return true; });
  }
  // The launcher and the quit handler are static and would outlast the test, so both are cleared.
  // The events left by the close are handled now, not in the next test.
  void TearDown() override {
    // Null when SetUp() skipped or the test ended before open().
    if (window) window->close();
    installer_testing::forgetPassingMachine();
    OVNInstallFlow::setLauncherForTesting(nullptr);
    Application::setQuitHandler(nullptr);
    Application::processPendingEvents();
  }

  // Builds the flow and its window in the order a start needs. The registration reader and the
  // terminate handler are in place before the window exists, so no step of the run meets the real
  // ones. Anything that changes the machine, such as systemMajor, has to be set before this call.
  void open() {
    auto configuration = OVNBootstrapConfiguration::configurationForArguments(
        std::vector<std::string>{"Orvane Installer"}, false);
    flow = std::make_shared<OVNInstallFlow>(configuration, tempRoot().path(kBundle).string());
    flow->setRegistrationStatusReaderForTesting([this] { return registration; });
    flow->setTerminateHandler([this] { ++terminations; });
    window = OVNInstallFlow::makeWindow(flow);
    window->makeKeyAndOrderFront();
    flow->awakeFromNib(window);
  }
  // Handles events until the condition holds and gives up after 30 seconds with false. Tests wrap
  // it in ASSERT_TRUE, because later steps make no sense on the wrong page.
  bool runUntil(const std::function<bool()>& condition) {
    return Application::runUntil(condition, std::chrono::seconds(30));
  }
  // Waits for the page instead of reading it once, so a change that arrives through the event loop
  // is still seen.
  bool onPage(std::int32_t page) {
    return runUntil([&] { return flow->currentProgressViewState() == page; });
  }

  // A missing view and a view of another type both give null and a recorded failure with the
  // identifier. The failure does not stop the test, so the helpers below check for null
  // themselves.
  template <class T = View>
  std::shared_ptr<T> control(const std::string& identifier) {
    auto view = std::dynamic_pointer_cast<T>(window->contentView()->viewWithIdentifier(identifier));
    EXPECT_NE(view, nullptr) << identifier;
    return view;
  }
  // A control inside a hidden page counts as off the screen even if its own flag says shown. A
  // misspelt identifier also gives false, but control() has then failed the test, so EXPECT_FALSE
  // cannot pass by mistake.
  bool onScreen(const std::string& identifier) {
    auto view = control(identifier);
    return view && !view->isHiddenOrHasHiddenAncestor();
  }
  std::string text(const std::string& identifier) {
    auto field = control<TextField>(identifier);
    return field ? field->stringValue() : "";
  }
  std::string markup(const std::string& identifier) {
    auto view = control<platform::ui::TextView>(identifier);
    return view ? view->markup() : "";
  }
  bool animating(const std::string& identifier) {
    auto indicator = control<ProgressIndicator>(identifier);
    return indicator && indicator->isAnimating();
  }
  // Tells that a picture is set, not that it can be seen; onScreen() answers that.
  bool hasImage(const std::string& identifier) {
    auto view = control<platform::ui::ImageView>(identifier);
    return view && view->image() != nullptr;
  }
  // A press of the pointer at the centre of a control, as a click on the screen delivers it.
  void click(const std::string& identifier) {
    // Frames are relative to the superview, so the centre gathers the origin of the view and of
    // each ancestor. A 100 by 30 button at (20, 10) in a page at (40, 200) starts at (50, 15),
    // then becomes (70, 25) and (110, 225).
    auto view = control(identifier);
    if (!view) return;
    platform::ui::Point centre{view->frame().width() / 2, view->frame().height() / 2};
    for (View* v = view.get(); v; v = v->superview()) {
      centre.x += v->frame().minX();
      centre.y += v->frame().minY();
    }
    window->clickAt(centre);
  }
  // The pages of a run, kept where ORV_INSTALLER_PNG_DIR says (to look at them by eye).
  void keepPicture(const std::string& name) {
    // Without the variable nothing is drawn or written. The name "summary" gives
    // installer-summary.png.
    if (const char* keep = std::getenv("ORV_INSTALLER_PNG_DIR")) {
      window->renderToPNG((fs::path(keep) / ("installer-" + name + ".png")).string());
    }
  }

  // Read by the profile lambda from SetUp() when that runs. 14 passes the system check; the second
  // test sets 11 to fail it.
  std::int64_t systemMajor = 14;
  // What the flow's registration reader returns; empty means no status yet. Changing it tells the
  // flow nothing until handleGlobalSettingsDidChange() is called.
  std::optional<std::string> registration;
  // Counts requests to quit in place of ending the process.
  int terminations = 0;
  std::shared_ptr<OVNInstallFlow> flow;
  std::shared_ptr<platform::ui::Window> window;
};

// One run from start to end: each page is reached from the one before, so the steps cannot be
// reordered.
TEST_F(InstallerWindowTest, EachPageShowsItsControlsAndTheCloseFollowsThePage) {
  open();
  ASSERT_TRUE(onPage(OVNInstallFlow::kIntroduction));
  keepPicture("introduction");
  // Introduction: the product, the first step current, "Install" and the second button.
  EXPECT_TRUE(onScreen(id::kIntroductionView));
  EXPECT_FALSE(onScreen(id::kProgressView));
  // The step's number is the end of its identifier. Full opacity marks the current step and half
  // marks one still to come.
  EXPECT_EQ(control(std::string(id::kStep) + "0")->alphaValue(), 1.0);
  EXPECT_EQ(control(std::string(id::kStep) + "1")->alphaValue(), 0.5);
  EXPECT_FALSE(animating(id::kBusyIndicator));
  EXPECT_FALSE(onScreen(id::kAlertIconButton));
  // Held for the whole test, as the same button serves several pages and only its title changes:
  // "Install", "Cancel", "Quit".
  auto main = control<platform::ui::Button>(id::kMainButton);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title(), "Install");
  EXPECT_TRUE(main->isEnabled());
  EXPECT_TRUE(onScreen(id::kSecondaryButton));
  // The close asks the application to quit, and the window stays until it does.
  window->performClose();
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(window->isClosed());

  // The launcher set in SetUp() reports success without starting anything, so the page changes and
  // then waits for the statuses sent below.
  click(id::kMainButton);
  ASSERT_TRUE(onPage(OVNInstallFlow::kDownload));
  // Download: the document, the progress line and a moving bar with no value yet.
  EXPECT_TRUE(onScreen(id::kProgressBar));
  EXPECT_FALSE(onScreen(id::kIntroductionView));
  auto bar = control<ProgressIndicator>(id::kProgressBar);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->doubleValue(), 0);
  EXPECT_TRUE(bar->isIndeterminate());
  EXPECT_TRUE(bar->isAnimating());
  // It moves, so the page does not look stalled while the daemon connects.
  const int phase = bar->animationPhase();
  // Two further steps, not one, so the bar has to keep moving and a single late redraw is not
  // enough.
  EXPECT_TRUE(runUntil([&] { return bar->animationPhase() >= phase + 2; }));
  EXPECT_EQ(text(id::kProgressText), "Connecting...");
  EXPECT_NE(markup(id::kProgressViewText).find("Downloading"), std::string::npos);
  EXPECT_TRUE(onScreen(id::kDownloadSizeText));
  EXPECT_EQ(main->title(), "Cancel");
  EXPECT_FALSE(onScreen(id::kSecondaryButton));
  EXPECT_EQ(control(std::string(id::kStep) + "1")->alphaValue(), 1.0);
  // Sent as the daemon would send it. Here 14 changes the progress line, while the 0 sent later
  // ends the download and opens the next page.
  flow->downloadStatusUpdateWithNewStatus(14);
  ASSERT_TRUE(runUntil([&] { return text(id::kProgressText) == "Downloading..."; }));
  keepPicture("downloading");
  // The close on the download page asks to cancel, once however often it comes.
  window->performClose();
  window->performClose();
  ASSERT_TRUE(runUntil([&] { return alertsWith(kCancelQuestion) == 1; }));
  // Still the 1 from the introduction: this close asked a question and did not ask to quit.
  EXPECT_EQ(terminations, 1);
  ASSERT_TRUE(answerAlert(kCancelQuestion, 1));  // "Continue"
  // The answer has to be taken in before the next status goes out, or the flow would get it while
  // still waiting for the user.
  ASSERT_TRUE(runUntil([&] { return !flow->isWaitingForUserInput(); }));

  flow->downloadStatusUpdateWithNewStatus(0);
  ASSERT_TRUE(onPage(OVNInstallFlow::kInstall));
  EXPECT_EQ(text(id::kProgressText), "Installing...");
  EXPECT_NE(markup(id::kProgressViewText).find("Installing"), std::string::npos);
  EXPECT_FALSE(onScreen(id::kMainButton));
  keepPicture("installing");
  // The install cannot be left: the close does nothing.
  window->performClose();
  // Counts alerts of any text, so no other question may appear either.
  EXPECT_EQ(Alert::shownAlerts().size(), 0u);
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(window->isClosed());

  // The two statuses follow each other with no wait between them; the 0 ends the install.
  flow->installStatusUpdateWithNewStatus(15);
  flow->installStatusUpdateWithNewStatus(0);
  ASSERT_TRUE(onPage(OVNInstallFlow::kRegistration));
  // Registration: both rows, the first busy, the second waiting; the article's link.
  EXPECT_EQ(text(id::kInstallationStatusText), "Software installed");
  EXPECT_TRUE(onScreen(id::kRegistrationBusyIndicator));
  EXPECT_TRUE(animating(id::kRegistrationBusyIndicator));
  EXPECT_FALSE(onScreen(id::kRegistrationStatusIcon));
  EXPECT_EQ(text(id::kRegistrationStatusText), "Registering with Orvane Conclave");
  EXPECT_EQ(text(id::kPolicyStatusText), "Waiting for configuration");
  EXPECT_FALSE(onScreen(id::kPolicyBusyIndicator));
  // A row that has not begun is drawn in another colour than black; it turns black below, once
  // registration is done.
  EXPECT_NE(control<TextField>(id::kPolicyStatusText)->textColor(), platform::ui::Color::black());
  EXPECT_TRUE(onScreen(id::kKBAInfoText));
  // Looks in the markup, since the link is part of it.
  EXPECT_NE(control<TextField>(id::kKBAInfoText)->markupValue().find("KBA 123474"),
            std::string::npos);
  EXPECT_EQ(control(std::string(id::kStep) + "3")->alphaValue(), 1.0);
  keepPicture("registration");
  // The press lands on the middle of the text, so the link has to be reachable there. The flow
  // keeps the address it opened, and the check looks at its path.
  click(id::kKBAInfoText);
  EXPECT_NE(flow->lastOpenedLink().find("/kb/en-us/123474"), std::string::npos)
      << flow->lastOpenedLink();

  // The value is set before the call: the notice names only the setting, and the status itself
  // comes from the reader given in open().
  registration = "registered";
  flow->handleGlobalSettingsDidChange(std::string(kOVNYotRegistrationStatus));
  ASSERT_TRUE(runUntil([&] { return onScreen(id::kRegistrationStatusIcon); }));
  EXPECT_TRUE(hasImage(id::kRegistrationStatusIcon));
  EXPECT_FALSE(onScreen(id::kRegistrationBusyIndicator));
  EXPECT_EQ(text(id::kRegistrationStatusText), "Registered with Orvane Conclave");
  EXPECT_TRUE(onScreen(id::kPolicyBusyIndicator));
  EXPECT_TRUE(animating(id::kPolicyBusyIndicator));
  EXPECT_EQ(control<TextField>(id::kPolicyStatusText)->textColor(), platform::ui::Color::black());

  // This status completes both rows at once, and the flow leaves the page by itself.
  registration = "policy received";
  flow->handleGlobalSettingsDidChange(std::string(kOVNYotRegistrationStatus));
  ASSERT_TRUE(onPage(OVNInstallFlow::kSummary));
  // Summary: the success icon and document, with the two rows and their icons.
  EXPECT_TRUE(onScreen(id::kSummaryIcon));
  EXPECT_TRUE(hasImage(id::kSummaryIcon));
  EXPECT_NE(markup(id::kSummaryBodyText).find("Installation complete"), std::string::npos);
  // Shown only after a failure; the next test expects it on the same page.
  EXPECT_FALSE(onScreen(id::kSummaryStatusText));
  EXPECT_TRUE(onScreen(id::kSummaryRegistrationIcon));
  EXPECT_TRUE(onScreen(id::kSummaryPolicyIcon));
  EXPECT_EQ(text(id::kSummaryPolicyText), "Received configuration");
  EXPECT_EQ(main->title(), "Quit");
  keepPicture("summary");
  window->performClose();
  // One from the introduction and one from here; the closes on the download and install pages
  // added none.
  EXPECT_EQ(terminations, 2);
}

TEST_F(InstallerWindowTest, FailedCheckShowsTheAlertIconAndTheSummarySaysWhy) {
  // Set before open(), since the check runs without any press of a button.
  systemMajor = 11;
  open();
  ASSERT_TRUE(runUntil([&] { return alertsWith(kVerification) == 1; }));
  EXPECT_TRUE(onScreen(id::kAlertIconButton));
  EXPECT_TRUE(onScreen(id::kIntroductionView));
  keepPicture("system-check");
  ASSERT_TRUE(answerAlert(kVerification, 0));
  // Closing the alert leads straight to the summary; download and install are passed over.
  ASSERT_TRUE(onPage(OVNInstallFlow::kSummary));
  // The icon beside the failed check shows its alert again.
  click(id::kAlertIconButton);
  ASSERT_TRUE(runUntil([&] { return alertsWith(kVerification) == 1; }));
  ASSERT_TRUE(answerAlert(kVerification, 0));
  ASSERT_TRUE(runUntil([&] { return alertsWith(kVerification) == 0; }));

  // The same number stands in brackets in the summary's text below.
  EXPECT_EQ(flow->currentInstallationState(), 36);
  EXPECT_TRUE(hasImage(id::kSummaryIcon));
  EXPECT_NE(markup(id::kSummaryBodyText).find("Installation failed"), std::string::npos);
  // The summary names the state and where the details are.
  EXPECT_TRUE(onScreen(id::kSummaryStatusText));
  const std::string why = text(id::kSummaryStatusText);
  EXPECT_NE(why.find("Incompatible system configuration. (36)"), std::string::npos) << why;
  EXPECT_NE(why.find("Details: "), std::string::npos) << why;
  // The run ended before registration, so its rows have nothing to tell.
  EXPECT_FALSE(onScreen(id::kSummaryRegistrationStatus));
  keepPicture("failed-summary");

  // What GTK shows is not blank: the banner's blue and varied pixels.
  const auto png = tempRoot().root() / "summary.png";
  // Goes through a file and back, then onto a canvas, because the canvas gives access to single
  // pixels.
  ASSERT_TRUE(window->renderToPNG(png.string()));
  const auto image = platform::ui::Image::fromPNGFile(png.string());
  ASSERT_NE(image, nullptr);
  platform::ui::Canvas canvas(static_cast<int>(image->size().width),
                              static_cast<int>(image->size().height));
  canvas.drawImage(*image, platform::ui::Rect{{0, 0}, image->size()});
  bool blue = false, red = false;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      const auto p = canvas.pixel(x, y);
      // One matching pixel is enough. The low limits on the other channels keep white out: it has
      // blue 255 but also red 255, which is not below 60.
      blue |= p.blue > 150 && p.red < 60;
      red |= p.red > 150 && p.green < 80 && p.blue < 80;  // the error icon
    }
  }
  EXPECT_TRUE(blue);
  EXPECT_TRUE(red);
}

}  // namespace
