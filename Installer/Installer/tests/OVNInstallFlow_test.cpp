/*
 * Drives the install flow from its entry points to its end state, with the daemon replaced by a
 * launcher that reports scripted states through the listener. Table tests spoil one thing on an
 * otherwise passing machine and compare the exit status, or the alert, page and state. Window
 * tests press buttons without a display and run the main queue until the expected page comes. The
 * launcher, the wait timings and the laid machine are process-wide, so the fixture sets and resets
 * them, and table rows repeat that cycle themselves. The last test checks the locale and article
 * link helpers alone.
 */
#include "Installer/Installer/OVNInstallFlow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "Installer/Installer/OVNThreadName.h"
#include "Installer/Installer/tests/PassingMachine.h"
#include "Shared/OVNFilePermissionsChecker.h"
#include "Shared/OVNSystemProfiler.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/testing/NotificationWaiter.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/PropertyList.h"
#include "platform/testing/TempRootTest.h"
#include "platform/ui/Alert.h"

namespace fs = std::filesystem;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::foundation::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;

namespace {

using installer_testing::kBundle;
using installer_testing::kCloudConfig;
using installer_testing::profile;

// What the daemon says, in order, through the listener's entry points.
struct DaemonStep {
  bool install;  // the install phase's service, else the download phase's
  // In these scripts 0 ends a phase well, 14 and 15 report a download or an install under way, and
  // codes such as 43, 47 and 9 end the phase in failure.
  std::int64_t state;
};

// Lays a machine that passes the installer's checks in the temporary root before each test. Tests
// then spoil the one thing they are about. Without root the tests are skipped.
class InstallFlowTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the key folders must be owned by root";
    // The lambda reads `system` when it is called, not now, so a test can still swap the profile
    // after set-up and before the flow runs its checks.
    ASSERT_NO_FATAL_FAILURE(
        installer_testing::layPassingMachine(tempRoot(), [this] { return system; }));
    // The third value is the deadline for the daemon's connection. Two minutes keeps it out of the
    // way of scripted runs; the row about a daemon that never connects shortens it.
    OVNInstallFlow::setWaitTimingForTesting({std::chrono::milliseconds(20),
                                             std::chrono::milliseconds(5000),
                                             std::chrono::milliseconds(120000)});
  }
  void TearDown() override {
    installer_testing::forgetPassingMachine();
    OVNInstallFlow::setLauncherForTesting(nullptr);
    OVNInstallFlow::setWaitTimingForTesting({});
    // Blocks still waiting on the main queue run here, while the fixture they may refer to is
    // alive, and not in the middle of the next test.
    RunLoop::main().drainPending();
  }

  // Takes a path as the product knows it, such as /Library/..., and writes the file below the
  // temporary root, making the parent folders first.
  void writePlist(const std::string& productPath, const Dictionary& contents) {
    fs::create_directories(tempRoot().path(productPath).parent_path());
    // A failed write is a fatal failure, but it leaves this helper only; the calling test goes on
    // with its next statement.
    ASSERT_TRUE(
        platform::foundation::writePropertyListFile(Value(contents), tempRoot().path(productPath),
                                                    platform::foundation::PropertyListFormat::XML));
  }

  // The daemon: a launch that succeeds and then reports `steps` through the listener, in order.
  static OVNInstallFlow::Launcher daemonReporting(std::vector<DaemonStep> steps) {
    // The steps are captured by value, because the launcher is called long after the argument of
    // this function is gone.
    return [steps](OVNInstallFlow& flow) {
      // shared_from_this() gives a pointer to the base class, hence the cast. Each queued block
      // holds this pointer, so the flow lives until its last step has been reported.
      auto self = std::static_pointer_cast<OVNInstallFlow>(flow.shared_from_this());
      // A serial queue keeps the steps in script order and reports them off the main thread, so
      // the flow has to carry them to the main queue itself.
      auto daemon = Queue::serial("daemon");
      for (const DaemonStep& step : steps) {
        daemon->async([self, step] {
          if (step.install) {
            self->installStatusUpdateWithNewStatus(step.state);
          } else {
            self->downloadStatusUpdateWithNewStatus(step.state);
          }
        });
      }
      // Tells the flow that the launch succeeded without waiting for the steps; they may be
      // reported before or after this return.
      return true;
    };
  }

  // The system the checks see: 14.0 passes, while 11.0 lies below the required 12.4.
  Dictionary system = profile(14, 0);
};

// --- The command line ---

TEST_F(InstallFlowTest, CommandLineExitStatusIsTheFinalState) {
  // One command-line run. A null `arrange` leaves the passing machine as laid; a null `launcher`
  // stands in the rows that are expected to end before the launch.
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void()> arrange;
    OVNInstallFlow::Launcher launcher;
    // A failed check or download gives its own state as the status, for example 47 for a reported
    // 47. A failure in the install phase gives 1, as with the reported 9, and success gives 0.
    int status;
    std::string standardError;  // a text the run writes there
  };
  const std::vector<DaemonStep> success = {{false, 14}, {false, 0}, {true, 15}, {true, 0}};
  const std::vector<Row> rows = {
      {"usage", {"-?"}, nullptr, nullptr, 0, ""},
      {"unknown option", {"--no-such-option"}, nullptr, nullptr, 1, ""},
      {"system below the minimum",
       {"--install"},
       [this] { system = profile(11, 0); },
       nullptr,
       36,
       "Installation failed with: "},
      {"insecure key folder",
       {"--install"},
       [this] { ::chmod(tempRoot().path("/Library").c_str(), 0777); },
       nullptr,
       30,
       "Installation failed. Insecure ownership or permissions"},
      {"system umask",
       {"--install"},
       [this] {
         // A umask of 2 takes away the write permission of others alone, so new files could stay
         // writable by their group; the run ends with 37.
         writePlist(kOVNLaunchdSystemConfigurationPath, Dictionary{{"Umask", 2}});
       },
       nullptr,
       37,
       "Installation failed. "},
      {"refused cross-grade",
       {"--install"},
       [this] {
         // Lays both halves of a refusal: the options forbid moving from the product `old`, and
         // the folder made below marks `old` as present. The run ends with 3.
         writePlist(
             std::string(kBundle) + "/Contents/Resources/OrvaneBootstrap-Options.plist",
             Dictionary{{"Products",
                         Dictionary{{"saas", Dictionary{{"CrossGrades",
                                                         Array{Dictionary{
                                                             {"ProductName", "old"},
                                                             {"AllowCrossGrades", false}}}}}}}}});
         tempRoot().makeDirectory("/Library/Application Support/Orvane/old/Installer.app");
       },
       nullptr,
       3,
       ""},
      {"already installed",
       {"--install"},
       [this] {
         // Here the folder belongs to `saas` itself, the product being installed. The command line
         // ends with 38, while the window reports state 22 for the same machine.
         writePlist(std::string(kBundle) + "/Contents/Resources/OrvaneBootstrap-Options.plist",
                    Dictionary{{"Products", Dictionary{{"saas", Dictionary{}}}}});
         tempRoot().makeDirectory("/Library/Application Support/Orvane/saas/Installer.app");
       },
       nullptr,
       38,
       ""},
      {"wrong tamper password",
       {"--install", "--tamper_password", "wrong"},
       [this] {
         // Tamper protection is on for the product found here, and the password given on the
         // command line does not match the stored hash. The run ends with 35 before any launch.
         writePlist("/Library/Orvane Anti-Virus/product-info.plist",
                    Dictionary{{"Product", "zel"}});
         writePlist(
             "/Library/Preferences/com.orvane.zel.plist",
             Dictionary{{"TamperProtectionEnabled", true},
                        {"TamperProtectionHash", "62C9E0F240327AE61468496854646E46A9F01F8D"}});
       },
       nullptr,
       35,
       ""},
      {"refused authorisation",
       {"--install"},
       nullptr,
       [](OVNInstallFlow& flow) {
         // Authorisation is granted to root alone.
         EXPECT_EQ(::seteuid(65534), 0);
         // Calls the real launch while the effective user is not root. Root must be back before
         // the lambda returns, as the later rows and the clean-up of the machine depend on it; the
         // real user is still root, so the change back is allowed.
         const bool launched = flow.launchDownloader(true);
         EXPECT_EQ(::seteuid(0), 0);
         return launched;
       },
       34,
       "Installation failed with: "},
      {"daemon's download failure",
       {"--install"},
       nullptr,
       daemonReporting({{false, 14}, {false, 47}}),
       47,
       "Installation failed with: "},
      {"deployment token failure",
       {"--install"},
       nullptr,
       daemonReporting({{false, 41}, {false, 43}}),
       43,
       "Installation failed with: "},
      {"daemon's install failure",
       {"--install"},
       nullptr,
       daemonReporting({{false, 0}, {true, 15}, {true, 9}}),
       1,
       ""},
      {"success", {"--install"}, nullptr, daemonReporting(success), 0, "Installation successful."},
      // The download phase ends, and then nothing comes: no controller connection within the
      // deadline ends the wait with failure 1, not with success.
      {"daemon never connects",
       {"--install"},
       [] {
         // Replaces the two-minute deadline with 300 ms, so the row ends quickly. This works
         // because `arrange` runs after SetUp, which would otherwise put the long deadline back.
         OVNInstallFlow::setWaitTimingForTesting({std::chrono::milliseconds(20),
                                                  std::chrono::milliseconds(5000),
                                                  std::chrono::milliseconds(300)});
       },
       daemonReporting({{false, 0}}),
       1,
       "Installation failed with: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The framework sets up once per test, not per row, so each row lays its own machine here and
    // takes it down at the end of the loop.
    SetUp();
    if (row.arrange) row.arrange();
    OVNInstallFlow::setLauncherForTesting(row.launcher);
    std::vector<std::string> words = {"Orvane Installer"};
    words.insert(words.end(), row.arguments.begin(), row.arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, so the vector must be complete before they
    // are taken and must outlive the call of main.
    for (auto& w : words) argv.push_back(w.data());
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // The program's entry runs inside the test process, with both output streams captured around
    // it so that the error text can be compared.
    const int status = OVNInstallFlow::main(static_cast<int>(argv.size()), argv.data());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status);
    // An empty expected text is found in any output, so rows that give "" check the exit status
    // alone.
    EXPECT_NE(err.find(row.standardError), std::string::npos) << err;
    if (row.status == 0 && row.name == std::string("success")) {
      // The success text could still come after a failure line, so this row also demands that no
      // failure was written.
      EXPECT_EQ(err.find("Installation failed"), std::string::npos) << err;
    }
    TearDown();
    // Empties the root but keeps the folder itself. Anything left would spoil the next row: a
    // remaining `saas` folder, for instance, would make it look already installed.
    for (const auto& entry : fs::directory_iterator(tempRoot().root())) fs::remove_all(entry);
    // The profile is a member of the fixture and not a file, so it has to be put back separately.
    system = profile(14, 0);
  }
}

// The program keeps its process name (what ps, top and pgrep show is the main thread's system
// name on Linux); "main thread" is the name its diagnostics give the thread.
TEST_F(InstallFlowTest, ProgramEntryKeepsTheProcessName) {
  // Reads the process's name from the system, which on Linux is the name of its main thread.
  auto comm = [] {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
  };
  const std::string before = comm();
  // If the process already bore this name, the comparison after the run could not show a change.
  ASSERT_NE(before, "main thread");
  std::string program = "Orvane Installer", usage = "-?";
  char* argv[] = {program.data(), usage.data()};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The usage option ends the program at once with 0, yet the run still passes the point where the
  // thread gets its diagnostic name.
  EXPECT_EQ(OVNInstallFlow::main(2, argv), 0);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(comm(), before);
  EXPECT_EQ(OVNCurrentThreadName(), "main thread");
}

// --- The window's pages, headless ---

// Runs the main queue until the condition holds (the safety net bounds it).
bool runMainUntil(const std::function<bool()>& condition) {
  // The steady clock keeps the 30-second limit independent of changes to the system time; the
  // short slices below use the system clock, which runUntil() is given.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    RunLoop::main().runUntil(std::chrono::system_clock::now() + std::chrono::milliseconds(20));
  }
  return true;
}

// The shown alert with this message, answered with its button `index` (0 answers 1000).
bool answerAlert(const std::string& message, std::size_t index) {
  for (const auto& alert : platform::ui::Alert::shownAlerts()) {
    // An index past the last button does not match, so the answer is false instead of a read
    // outside the list. The function returns right after the click, as answering may change which
    // alerts are shown.
    if (alert->messageText() == message && index < alert->buttons().size()) {
      alert->buttons()[index]->performClick();
      return true;
    }
  }
  return false;
}

// Tells whether an alert with this message is up, without answering it; used as a condition while
// the main queue runs.
bool alertShown(const std::string& message) {
  for (const auto& alert : platform::ui::Alert::shownAlerts()) {
    if (alert->messageText() == message) return true;
  }
  return false;
}

// Adds to the fixture a flow without a window, whose pages are read from its model, a registration
// value the test can set, and a count of the times the flow asked to end the application.
class WindowFlowTest : public InstallFlowTest {
 protected:
  std::shared_ptr<OVNInstallFlow> start() {
    auto configuration = OVNBootstrapConfiguration::configurationForArguments(
        std::vector<std::string>{"Orvane Installer"}, false);
    auto flow = std::make_shared<OVNInstallFlow>(configuration, tempRoot().path(kBundle).string());
    // The reader looks at the member on each call, so assigning `registration` is how a test plays
    // the agent's writing of a value. It is installed before awakeFromNib() gets the flow going.
    flow->setRegistrationStatusReaderForTesting([this] { return registration; });
    // Counts the request instead of ending the process, which would end the whole test run.
    flow->setTerminateHandler([this] { ++terminations; });
    flow->awakeFromNib(nullptr);
    return flow;
  }
  // Runs the checks through to the introduction page.
  std::shared_ptr<OVNInstallFlow> startAtIntroduction() {
    auto flow = start();
    // EXPECT is used because a fatal assertion cannot stand in a function that returns a value; on
    // failure the flow is still handed back.
    EXPECT_TRUE(runMainUntil([&] { return flow->currentProgressViewState() == 0; }));
    EXPECT_TRUE(flow->model().shouldEnableNextActionButton);
    return flow;
  }

  // Without a value the agent has written nothing yet, which keeps an installed flow waiting on
  // the registration page.
  std::optional<std::string> registration;
  int terminations = 0;
};

TEST_F(WindowFlowTest, FailedChecksShowTheirAlertAndThenTheFailedSummary) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    // The page on which the alert stands: 4 for the system requirements, 5 for the configuration,
    // 6 for an installed product and 8 for folder permissions.
    std::int32_t page;
    std::string message;
    std::int64_t state;
    std::string informative = {};  // checked when given
  };
  const std::vector<Row> rows = {
      {"system below the minimum", [this] { system = profile(11, 0); }, 4,
       "Your system does not meet the minimum system requirements for Orvane Conclave "
       "Endpoint.",
       36,
       "Below are the minimum requirements:\n\nPlatform:  12.4\nFree Disk Space:    1.5 GB\n\n"},
      {"old disk encryption with device encryption assigned",
       [this] {
         // An empty marker file is enough to stand for the old encryption product. Together with
         // the assigned device encryption it fails the requirements on a 14.0 system, and the
         // alert's text gains a line compared with the row above.
         tempRoot().writeFile(kOVNOldDiskEncryptionMarker, "");
         writePlist(kCloudConfig,
                    Dictionary{{"Products", "deviceEncryption"},
                               {"CustomerToken", "token"},
                               {"RegistrationServerURL", "https://mgmt.example.test/ep"}});
       },
       4,
       "Your system does not meet the minimum system requirements for Orvane Conclave "
       "Endpoint.",
       36,
       "Below are the minimum requirements:\n\nPlatform:  12.4\nFree Disk Space:    1.5 "
       "GB\nCannot have VLR 8 Enterprise Full Disk Encryption installed\n\n"},
      {"insecure key folder", [this] { ::chmod(tempRoot().path("/Library").c_str(), 0777); }, 8,
       "Insecure ownership or permissions were detected on one or more system directories.", 30},
      {"missing cloud configuration", [this] { fs::remove(tempRoot().path(kCloudConfig)); }, 5,
       "The configuration file or command line options required for installation are missing "
       "or incomplete. The installer cannot continue.",
       26},
      {"already installed",
       [this] {
         writePlist(std::string(kBundle) + "/Contents/Resources/OrvaneBootstrap-Options.plist",
                    Dictionary{{"Products", Dictionary{{"saas", Dictionary{}}}}});
         tempRoot().makeDirectory("/Library/Application Support/Orvane/saas/Installer.app");
       },
       6, "Your system already has the Orvane Endpoint product installed.", 22},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    // Called without a null test, unlike in the command-line table, so each row must supply a
    // function.
    row.arrange();
    auto flow = start();
    ASSERT_TRUE(runMainUntil([&] { return alertShown(row.message); }));
    if (!row.informative.empty()) {
      for (const auto& alert : platform::ui::Alert::shownAlerts()) {
        if (alert->messageText() == row.message) {
          EXPECT_EQ(alert->informativeText(), row.informative);
        }
      }
    }
    // While the alert is open the flow stays on the page of the failed check; the failed summary,
    // page 3, follows once the alert is answered.
    EXPECT_EQ(flow->currentProgressViewState(), row.page);
    EXPECT_TRUE(flow->model().shouldShowVerificationAlertIcon);
    EXPECT_EQ(flow->currentInstallationState(), row.state);
    ASSERT_TRUE(answerAlert(row.message, 0));
    ASSERT_TRUE(runMainUntil([&] { return flow->currentProgressViewState() == 3; }));
    EXPECT_EQ(flow->model().summaryIconImage, "ico_st_error");
    EXPECT_EQ(flow->model().nextActionButtonTitle, "Quit");
    // Moving to the summary must not overwrite the state, which still names the cause of the
    // failure.
    EXPECT_EQ(flow->currentInstallationState(), row.state);
    // Quit on the summary with no daemon left: at once.
    flow->nextActionButtonPressed();
    // Checked without running the main queue, so the request to quit has to come from within the
    // button press. The count is then cleared, since the next row uses the same fixture.
    EXPECT_EQ(terminations, 1);
    terminations = 0;
    TearDown();
    for (const auto& entry : fs::directory_iterator(tempRoot().root())) fs::remove_all(entry);
    system = profile(14, 0);
  }
}

TEST_F(WindowFlowTest, AWholeRunThroughRegistrationToTheSuccessSummary) {
  OVNInstallFlow::setLauncherForTesting(
      daemonReporting({{false, 14}, {false, 0}, {true, 15}, {true, 0}}));
  tempRoot().writeFile(std::string(kBundle) + "/Contents/Resources/InstallationSummarySuccess.rtfd",
                       "<b>Installed</b>");
  auto flow = startAtIntroduction();
  // The introduction shows what the assigned products give.
  const auto& page = flow->introductionPage();
  ASSERT_NE(page, nullptr);
  // Which of the two views is placed depends on the assigned products; a view with a superview is
  // on the page, and one of them is enough.
  EXPECT_TRUE(page->singleProductIntroductionView->superview() ||
              page->introductionView->superview());
  flow->nextActionButtonPressed();
  // Installed; the agent has not registered yet: the registration page.
  ASSERT_TRUE(runMainUntil([&] { return flow->currentProgressViewState() == 7; }));
  // State 32 means installed with registration still open; 33 follows when the policy has been
  // received.
  EXPECT_EQ(flow->currentInstallationState(), 32);
  EXPECT_EQ(flow->model().registrationStatusText, "Registering with Orvane Conclave");
  EXPECT_EQ(flow->model().nextActionButtonTitle, "Quit");
  // The link still holds the placeholder for the locale here.
  EXPECT_NE(flow->model().kbaInfoLink.find("/kb/%@/123474"), std::string::npos);

  registration = "registered";
  // No settings daemon runs in this test, so the change is announced by calling the handler. It
  // works at once on the calling thread, and the checks need no run of the main queue.
  flow->handleGlobalSettingsDidChange(std::string(kOVNYotRegistrationStatus));
  EXPECT_EQ(flow->model().registrationStatusIconImage, "ico_st_success");
  EXPECT_FALSE(flow->model().shouldHidePolicyBusyIndicator);
  EXPECT_EQ(flow->currentProgressViewState(), 7);
  // Changes of other keys are not looked at.
  registration = "policy received";
  // The value to be read would already end the wait, so staying on page 7 shows that the handler
  // goes by the changed key.
  flow->handleGlobalSettingsDidChange(std::string("SomethingElse"));
  EXPECT_EQ(flow->currentProgressViewState(), 7);
  flow->handleGlobalSettingsDidChange(std::string(kOVNYotRegistrationStatus));
  EXPECT_EQ(flow->currentProgressViewState(), 3);
  EXPECT_EQ(flow->currentInstallationState(), 33);
  EXPECT_EQ(flow->model().summaryIconImage, "ico_st_success");
  EXPECT_FALSE(flow->model().shouldHideRegistrationStatus);
  EXPECT_EQ(flow->model().summaryBodyText, "<b>Installed</b>");
}

TEST_F(WindowFlowTest, InstalledWithThePolicyAlreadyReceivedSkipsTheRegistrationPage) {
  OVNInstallFlow::setLauncherForTesting(daemonReporting({{false, 0}, {true, 15}, {true, 0}}));
  // Set before the launch, so the flow finds the policy when the install phase ends and goes to
  // the summary with state 33 with no change notification.
  registration = "policy received";
  auto flow = startAtIntroduction();
  flow->nextActionButtonPressed();
  ASSERT_TRUE(runMainUntil([&] { return flow->currentProgressViewState() == 3; }));
  EXPECT_EQ(flow->currentInstallationState(), 33);
  EXPECT_EQ(flow->model().installationStatusText, "Software installed");
}

TEST_F(WindowFlowTest, RegistrationFailureKeepsTheRegistrationPage) {
  OVNInstallFlow::setLauncherForTesting(daemonReporting({{false, 0}, {true, 0}}));
  // This spelling is the value the flow takes for a failure; a different spelling would be a
  // different value.
  registration = "registeration failed";
  auto flow = startAtIntroduction();
  flow->nextActionButtonPressed();
  ASSERT_TRUE(runMainUntil([&] { return flow->currentProgressViewState() == 7; }));
  EXPECT_EQ(flow->model().registrationStatusIconImage, "ico_st_cancel");
  EXPECT_FALSE(flow->model().shouldHideRegistrationStatusIconImage);
  EXPECT_EQ(flow->model().registrationStatusText, "Failed to register with Orvane Conclave");
  // Runs what is still queued, to show that no later block moves the page on to the summary.
  RunLoop::main().drainPending();
  EXPECT_EQ(flow->currentProgressViewState(), 7);
}

TEST_F(WindowFlowTest, CancelConfirmation) {
  const std::string message = "Orvane Conclave Endpoint Installer";
  // The daemon is downloading; "Cancel" in the confirmation ends with the cancelled summary.
  OVNInstallFlow::setLauncherForTesting(daemonReporting({{false, 14}}));
  auto flow = startAtIntroduction();
  flow->nextActionButtonPressed();
  // Waits until the daemon's state has been taken in, since the press below must meet a download
  // under way to ask for confirmation.
  ASSERT_TRUE(runMainUntil([&] { return flow->currentInstallationState() == 14; }));
  EXPECT_EQ(flow->model().nextActionButtonTitle, "Cancel");
  flow->nextActionButtonPressed();
  ASSERT_TRUE(alertShown(message));
  EXPECT_TRUE(flow->isWaitingForUserInput());
  ASSERT_TRUE(answerAlert(message, 0));
  ASSERT_TRUE(runMainUntil([&] { return flow->currentProgressViewState() == 3; }));
  // State 21 is the cancelled end, with an icon of its own, distinct from the failure summary's.
  EXPECT_EQ(flow->currentInstallationState(), 21);
  EXPECT_EQ(flow->model().summaryIconImage, "ico_st_cancel");
  EXPECT_FALSE(flow->isWaitingForUserInput());
}

TEST_F(WindowFlowTest, DownloadFinishingWhileTheConfirmationIsOpenGoesOnAfterContinue) {
  const std::string message = "Orvane Conclave Endpoint Installer";
  OVNInstallFlow::setLauncherForTesting(daemonReporting({{false, 14}}));
  auto flow = startAtIntroduction();
  flow->nextActionButtonPressed();
  ASSERT_TRUE(runMainUntil([&] { return flow->currentInstallationState() == 14; }));
  flow->nextActionButtonPressed();
  ASSERT_TRUE(alertShown(message));
  // Reported by the test and not by the script, so that the download ends for certain while the
  // confirmation is open.
  flow->downloadStatusUpdateWithNewStatus(0);
  // The state moves to 31 although the page stays at 1: the end of the download is recorded, but
  // the install page waits for the user's answer.
  ASSERT_TRUE(runMainUntil([&] { return flow->currentInstallationState() == 31; }));
  EXPECT_EQ(flow->currentProgressViewState(), 1);
  // Button 1 continues. The flow then takes up the recorded end of the download and shows the
  // install page without another report from the daemon.
  ASSERT_TRUE(answerAlert(message, 1));
  ASSERT_TRUE(runMainUntil([&] { return flow->currentProgressViewState() == 2; }));
  EXPECT_EQ(flow->model().progressText, "Installing...");
}

TEST_F(WindowFlowTest, RefusedAuthorisationReturnsToTheIntroduction) {
  OVNInstallFlow::setLauncherForTesting([](OVNInstallFlow& flow) {
    // The real launch is called as an ordinary user and root is restored straight after it, as the
    // fixture's clean-up needs root.
    EXPECT_EQ(::seteuid(65534), 0);
    const bool launched = flow.launchDownloader(true);
    EXPECT_EQ(::seteuid(0), 0);
    return launched;
  });
  auto flow = startAtIntroduction();
  flow->nextActionButtonPressed();
  // The refusal is handled inside the button press, so no run of the main queue is needed. State
  // 34 stays as the reason while the button is enabled for another try.
  EXPECT_EQ(flow->currentProgressViewState(), 0);
  EXPECT_EQ(flow->currentInstallationState(), 34);
  EXPECT_TRUE(flow->model().shouldEnableNextActionButton);
}

TEST_F(WindowFlowTest, TamperPasswordSheet) {
  writePlist("/Library/Orvane Anti-Virus/product-info.plist", Dictionary{{"Product", "zel"}});
  writePlist("/Library/Preferences/com.orvane.zel.plist",
             Dictionary{{"TamperProtectionEnabled", true},
                        {"TamperProtectionHash", "62C9E0F240327AE61468496854646E46A9F01F8D"}});
  auto flow = startAtIntroduction();

  // Cancel: back on the introduction with an empty field.
  flow->nextActionButtonPressed();
  ASSERT_TRUE(flow->model().tamperSheetShown);
  flow->controlTextDidChange("");
  // The flag says "hidden", so false means the warning is visible: an empty field shows it and one
  // typed character takes it away.
  EXPECT_FALSE(flow->model().tamperProtectionInvalidHidden);
  flow->controlTextDidChange("x");
  EXPECT_TRUE(flow->model().tamperProtectionInvalidHidden);
  flow->cancelTamperProtectionSheet();
  EXPECT_FALSE(flow->model().tamperSheetShown);
  EXPECT_EQ(flow->currentProgressViewState(), 0);
  EXPECT_EQ(flow->model().tamperProtectionPassword, "");

  // Three wrong passwords in the process: state 35, the failure event, the failed summary.
  NotificationWaiter events(kOVNTamperProtectionEvent);
  flow->nextActionButtonPressed();
  // The count belongs to the process, and an earlier test may have used up an attempt. With one
  // counted already, the loop makes one wrong try and the call after it is the third; with none,
  // the loop makes two.
  const int before = OVNInstallFlow::failedTamperPasswordAttempts();
  // With three or more counted, the loop would not run and the sequence below would not hold.
  ASSERT_LT(before, 3);
  for (int attempt = before; attempt < 2; ++attempt) {
    flow->checkTamperPassword("wrong");
    EXPECT_TRUE(flow->model().tamperSheetShown);
    EXPECT_EQ(flow->model().tamperProtectionPassword, "");
    EXPECT_FALSE(flow->model().tamperProtectionInvalidHidden);
  }
  // The third wrong password closes the sheet and ends the flow with state 35, where the earlier
  // ones just emptied the field and showed the warning.
  flow->checkTamperPassword("wrong");
  EXPECT_FALSE(flow->model().tamperSheetShown);
  EXPECT_EQ(flow->currentInstallationState(), 35);
  EXPECT_EQ(flow->currentProgressViewState(), 3);
  EXPECT_EQ(flow->model().summaryIconImage, "ico_st_error");
  // The event travels through the notification center, so it is waited for before its fields are
  // read.
  ASSERT_TRUE(events.waitFor(1));
  const auto event = events.received().front();
  EXPECT_EQ(OVNDistributedNotificationCenter::userInfoString(event, "subType"), "2");
  EXPECT_EQ(OVNDistributedNotificationCenter::userInfoString(event, "ID"),
            "194BD1A1AE2748b9B30338C69EB51C7D");
  EXPECT_EQ(OVNDistributedNotificationCenter::userInfoString(event, "tamperTarget"),
            "Zel Uninstall");
}

TEST_F(WindowFlowTest, TamperSheetOnTheWindow) {
  writePlist("/Library/Orvane Anti-Virus/product-info.plist", Dictionary{{"Product", "zel"}});
  writePlist("/Library/Preferences/com.orvane.zel.plist",
             Dictionary{{"TamperProtectionEnabled", true},
                        {"TamperProtectionHash", "62C9E0F240327AE61468496854646E46A9F01F8D"}});
  auto configuration = OVNBootstrapConfiguration::configurationForArguments(
      std::vector<std::string>{"Orvane Installer"}, false);
  auto flow = std::make_shared<OVNInstallFlow>(configuration, tempRoot().path(kBundle).string());
  // The window is built from the flow and then handed back to it, so this test works through the
  // controls themselves and not through the flow's methods.
  auto window = OVNInstallFlow::makeWindow(flow);
  flow->awakeFromNib(window);
  ASSERT_TRUE(runMainUntil([&] { return flow->currentProgressViewState() == 0; }));
  // The main button of the window, as the user presses it.
  std::shared_ptr<platform::ui::Button> install;
  // Keeps the last button met among the window's views; the title check below makes sure it is the
  // install button.
  for (const auto& view : window->contentView()->subviews()) {
    if (auto button = std::dynamic_pointer_cast<platform::ui::Button>(view)) install = button;
  }
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->title(), "Install");
  ASSERT_TRUE(install->performClick());
  const auto sheet = window->attachedSheet();
  ASSERT_NE(sheet, nullptr);
  // A wrong password through the sheet's own field and "OK": emptied, the sheet stays.
  std::shared_ptr<platform::ui::TextField> field;
  std::shared_ptr<platform::ui::Button> ok, cancel;
  // Sorts the sheet's controls by what they are: the button titled "OK", the other button as
  // cancel, and the text field that can be edited. Labels are skipped because they are not
  // editable.
  for (const auto& view : sheet->contentView()->subviews()) {
    if (auto button = std::dynamic_pointer_cast<platform::ui::Button>(view)) {
      (button->title() == "OK" ? ok : cancel) = button;
    } else if (auto text = std::dynamic_pointer_cast<platform::ui::TextField>(view);
               text && text->isEditable()) {
      field = text;
    }
  }
  ASSERT_TRUE(field && ok && cancel);
  field->setStringValue("wrong");
  ASSERT_TRUE(ok->performClick());
  EXPECT_EQ(field->stringValue(), "");
  // The same sheet object must still be attached, so a sheet closed and opened anew would fail
  // here.
  EXPECT_EQ(window->attachedSheet(), sheet);
  ASSERT_TRUE(cancel->performClick());
  EXPECT_EQ(window->attachedSheet(), nullptr);
  EXPECT_EQ(flow->currentProgressViewState(), 0);
}

// A status service that is still reached until it is shut down.
class StatusService : public OVNInstallationStatusProtocol {
 public:
  std::int64_t getProgress() override { return 50; }
  platform::foundation::ObjectPtr recentException() override { return nullptr; }
  // Valid until shutdownService() is called, which gives the flow a connection it has to wait for
  // before it may quit.
  bool isProxyValid() override { return !shutDown; }
  void shutdownService() override { shutDown = true; }
  std::atomic<bool> shutDown{false};
};

TEST_F(WindowFlowTest, QuitWaitsForTheConnectionsToGo) {
  auto flow = startAtIntroduction();
  // Quit from the registration page while a status service is still followed.
  flow->setCurrentProgressViewState(OVNInstallFlow::kRegistration);
  auto service = std::make_shared<StatusService>();
  flow->setBootstrapInstaller(service);
  // A service still up: the quit is put off, the connections are cleaned up...
  flow->nextActionButtonPressed();
  EXPECT_EQ(terminations, 0);
  // The wish to quit is remembered in this flag, and the timer acts on it later.
  EXPECT_TRUE(flow->shouldTerminate());
  // ...and once they are gone the watchdog's next firing ends the application.
  ASSERT_TRUE(runMainUntil([&] { return terminations == 1; }));
  EXPECT_TRUE(service->shutDown);
  // The clean-up has both shut the service down and dropped the flow's reference to it.
  EXPECT_EQ(flow->bootstrapInstaller(), nullptr);
}

// Uses no fixture, as these helpers need neither a laid machine nor root.
TEST(LinkUtilitiesTest, WebLocaleAndAddressTemplates) {
  struct Row {
    std::vector<std::string> languages;
    const char* locale;
  };
  // The first language with a web locale wins, whatever its region or separator: de_CH and de-CH
  // both give de-de. Portuguese has none, so pt_BR followed by es_MX gives es-es. With no match,
  // as for Chinese, or with an empty list, the result is en-us.
  const std::vector<Row> rows = {
      {{"de_CH", "fr"}, "de-de"},
      {{"de-CH", "fr"}, "de-de"},
      {{"zh_CN"}, "en-us"},
      {{"zh-Hans"}, "en-us"},
      {{"ja"}, "ja-jp"},
      {{"pt_BR", "es_MX"}, "es-es"},
      {{}, "en-us"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(OVNLinkUtilities::localeSupportedForLanguages(row.languages), row.locale);
  }
  EXPECT_EQ(OVNLinkUtilities::updateWithLocaleURL(std::nullopt), "");
  // Addresses with two placeholders or with none come back unchanged, and a missing address gives
  // an empty text.
  EXPECT_EQ(OVNLinkUtilities::updateWithLocaleURL("https://h/kb/%@/1/%@"), "https://h/kb/%@/1/%@");
  EXPECT_EQ(OVNLinkUtilities::updateWithLocaleURL("https://h/kb/1"), "https://h/kb/1");
  EXPECT_EQ(OVNLinkUtilities::addressTemplateForKBA(124948),
            "https://" + OVNLinkUtilities::knowledgeBaseHost() + "/kb/%@/124948");

  // The alerts' accessory: the text, then the article's link with the locale filled in.
  ::setenv("LANGUAGE", "fr_CA", 1);
  // The locale is settled while the view is made: LANGUAGE is unset again before the links are
  // read, yet they still carry fr-fr for fr_CA.
  const auto view = OVNLinkUtilities::createFurtherInformationAccessoryViewForKBA(131749);
  ::unsetenv("LANGUAGE");
  EXPECT_EQ(view->frame().size.width, 288);
  EXPECT_GT(view->frame().size.height, 0);
  const std::string markup = view->layout().markup;
  EXPECT_EQ(markup.find("Further information is available in "), 0u) << markup;
  EXPECT_NE(markup.find("KBA 131749"), std::string::npos) << markup;
  // A press on the link finds the article in the user's web locale.
  std::set<std::string> links;
  // Probes the view every two points in both directions. The set folds the many hits on one link
  // together, so the comparison also shows that the view holds no second link.
  for (double y = 0; y < view->frame().size.height; y += 2) {
    for (double x = 0; x < 288; x += 2) {
      if (auto link = view->linkAt({x, y})) links.insert(*link);
    }
  }
  EXPECT_EQ(links, (std::set<std::string>{"https://" + OVNLinkUtilities::knowledgeBaseHost() +
                                          "/kb/fr-fr/131749"}));
}

}  // namespace
