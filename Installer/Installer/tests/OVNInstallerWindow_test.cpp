// One real installer window under Xvfb: a system below the minimum shows the verification alert
// as a sheet, "OK" leads to the failed summary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Installer/Installer/OVNInstallFlow.h"
#include "Shared/OVNFilePermissionsChecker.h"
#include "Shared/OVNSystemProfiler.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"
#include "platform/foundation/PropertyList.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"
#include "platform/ui/Application.h"
#include "platform/ui/Canvas.h"

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using platform::dispatch::Queue;
using platform::foundation::Value;
using platform::ui::Application;

constexpr const char* kBundle = "/Applications/Orvane Installer.app";
constexpr const char* kVerification =
    "Your system does not meet the minimum system requirements for Orvane Conclave Endpoint.";

class OldSystem : public OVNSystemProfiler {
 public:
  Value::Dictionary reportSystemInformation() const override {
    return {{"osMajorVersionNumber", std::int64_t{11}},
            {"osMinorVersionNumber", std::int64_t{0}},
            {"availableSpace", std::uint64_t{500000}}};
  }
};

std::optional<std::string> findXvfb() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/Xvfb";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Runs `step` on the main queue until it answers true (each try on a later turn).
void untilDone(std::function<bool()> step) {
  Queue::main()->async([step] {
    if (!step()) untilDone(step);
  });
}

class InstallerWindowTest : public platform::testing::TempRootTest {};

TEST_F(InstallerWindowTest, SystemBelowTheMinimumShowsTheAlertThenTheFailedSummary) {
  const auto xvfb = findXvfb();
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  // No socket file (the abstract socket only): the server is killed at the end and would leave
  // one in /tmp/.X11-unix.
  platform::testing::PeerProcess server(*xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-nolisten",
                                                "unix", "-screen", "0", "800x600x24"});
  const auto display = server.readLine();
  ASSERT_TRUE(display) << "Xvfb did not report its display";
  ::setenv("DISPLAY", (":" + *display).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GSK_RENDERER", "cairo", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("GTK_A11Y", "none", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  for (const char* name :
       {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const auto dir = tempRoot().root() / name;
    std::filesystem::create_directories(dir);
    ::setenv(name, dir.c_str(), 1);
  }
  ASSERT_TRUE(Application::openDisplay());

  tempRoot().makeDirectory(std::string(kBundle) + "/Contents/Resources");
  OVNFilePermissionsChecker::setNotifierForTesting([](const std::string&) {});
  OVNInstallFlow::setPreflightFactoryForTesting(
      [this](std::optional<platform::foundation::Bundle>,
             std::shared_ptr<OVNBootstrapConfiguration> configuration) {
        auto p = OVNBootstrapPreflight::initWithMainBundle(
            platform::foundation::Bundle::bundleWithPath(tempRoot().path(kBundle)), configuration);
        p->setSystemProfiler(std::make_shared<OldSystem>());
        return p;
      });
  auto configuration = OVNBootstrapConfiguration::configurationForArguments(
      std::vector<std::string>{"Orvane Installer"}, false);
  auto flow = std::make_shared<OVNInstallFlow>(configuration, tempRoot().path(kBundle).string());
  flow->setTerminateHandler([] { Application::stop(); });
  auto window = OVNInstallFlow::makeWindow(flow);
  window->makeKeyAndOrderFront();
  flow->awakeFromNib(window);

  const std::string alertPNG = (tempRoot().root() / "alert.png").string();
  const std::string summaryPNG = (tempRoot().root() / "summary.png").string();
  bool alertShown = false, summarySaved = false;
  untilDone([&] {
    for (const auto& alert : platform::ui::Alert::shownAlerts()) {
      if (alert->messageText() != kVerification) continue;
      alertShown = true;
      window->renderToPNG(alertPNG);
      alert->buttons()[0]->performClick();
      untilDone([&] {
        if (flow->currentProgressViewState() != OVNInstallFlow::kSummary) return false;
        summarySaved = window->renderToPNG(summaryPNG);
        Application::stop();
        return true;
      });
      return true;
    }
    return false;
  });
  // A safety net only: the test ends through the steps above.
  auto safety = platform::dispatch::Source::timer(Queue::main());
  safety->setEventHandler([] { Application::stop(); });
  safety->setTimer(platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW,
                                                    std::chrono::seconds(60)),
                   std::chrono::seconds(60));
  safety->resume();
  Application::run();
  safety->cancel();
  OVNInstallFlow::setPreflightFactoryForTesting(nullptr);
  OVNFilePermissionsChecker::setNotifierForTesting(nullptr);

  EXPECT_TRUE(alertShown);
  ASSERT_TRUE(summarySaved);
  EXPECT_EQ(flow->currentInstallationState(), 36);
  EXPECT_EQ(flow->model().summaryIconImage, "ico_st_error");

  // Not blank: the banner's blue and dark text.
  const auto image = platform::ui::Image::fromPNGFile(summaryPNG);
  ASSERT_NE(image, nullptr);
  platform::ui::Canvas canvas(static_cast<int>(image->size().width),
                              static_cast<int>(image->size().height));
  canvas.drawImage(*image, platform::ui::Rect{{0, 0}, image->size()});
  bool blue = false, varied = false;
  const auto first = canvas.pixel(0, 0);
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      const auto p = canvas.pixel(x, y);
      blue |= p.blue > 150 && p.red < 60;
      varied |= p.red != first.red || p.green != first.green || p.blue != first.blue;
    }
  }
  EXPECT_TRUE(blue);
  EXPECT_TRUE(varied);

  // The pages of this run, kept where ORV_INSTALLER_PNG_DIR says (to look at them by eye).
  if (const char* keep = std::getenv("ORV_INSTALLER_PNG_DIR")) {
    std::filesystem::copy_file(alertPNG, std::filesystem::path(keep) / "installer-system-check.png",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(summaryPNG,
                               std::filesystem::path(keep) / "installer-failed-summary.png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
