// The install step: the tool's command line, the masked launch line, and a real tool run from
// its own folder whose exit (or death by a signal) becomes the install channel's last state.

#include "bootstrap/InstallController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "bootstrap/DownloadController.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// An empty string counts as absent for the password, the features and the notification: the third
// row passes "" for all three and gets the same options as the row with nullopt, CORE included.
// The telemetry pair is the exception. It stays even without a value, so the second row ends in an
// empty argument.
TEST(InstallControllerArguments, OptionalPairsAreLeftOutWholeAndFeaturesDefaultToCore) {
  struct Case {
    std::optional<std::string> password, features, notification;
    std::string telemetry;
    Args expected;
  };
  const Case cases[] = {
      {"pw",
       "CORE,VPN",
       "N-1",
       "https://t",
       {"--install", "--ui", "--tamper_password", "pw", "--features", "CORE,VPN",
        "--notificationId", "N-1", "--telemetryServer", "https://t"}},
      {std::nullopt,
       std::nullopt,
       std::nullopt,
       "",
       {"--install", "--ui", "--features", "CORE", "--telemetryServer", ""}},
      {"",
       "",
       "",
       "https://t",
       {"--install", "--ui", "--features", "CORE", "--telemetryServer", "https://t"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        InstallController::installerArguments(c.password, c.features, c.notification, c.telemetry),
        c.expected);
}

// Masking goes by position, not by text. The password here is itself "--features": the argument
// after --tamper_password is replaced, and the real --features that follows must survive.
// Searching the list for the password's text would mask both.
TEST(InstallControllerArguments, TheLoggedListMasksThePasswordOnly) {
  EXPECT_EQ(InstallController::maskedArgumentList(
                {"--install", "--tamper_password", "--features", "--features", "CORE"}),
            R"(["--install", "--tamper_password", "<password>", "--features", "CORE"])");
  EXPECT_EQ(InstallController::maskedArgumentList({}), "[]");
}

// The password is the one answer with content, a distinctive text that the first launch test
// expects among the tool's arguments and must not find in the log. With no notification ID, the
// launched command line has no --notificationId pair.
struct Config : BootstrapConfigurating {
  bool enablePreferredDomainName() const override { return false; }
  std::optional<std::string> deviceGroup() const override { return std::nullopt; }
  std::optional<std::string> yotServer() const override { return std::nullopt; }
  std::optional<std::string> bundlePath() const override { return std::nullopt; }
  std::optional<std::string> tamperPassword() const override { return "tamper-secret"; }
  bool displayUsage() const override { return false; }
  bool isValid() const override { return true; }
  std::optional<std::string> proxyUserName() const override { return std::nullopt; }
  std::optional<std::string> proxyPassword() const override { return std::nullopt; }
  platform::foundation::Value::Dictionary overridableComputerDetails() const override { return {}; }
  bool enableTrailLogging() const override { return false; }
  std::uint64_t proxyPort() const override { return 0; }
  std::optional<std::string> proxyAddress() const override { return std::nullopt; }
  std::optional<std::string> notificationId() const override { return std::nullopt; }
  std::optional<std::string> productId() const override { return std::nullopt; }
  std::optional<std::string> subscriptionId() const override { return std::nullopt; }
};

// The real launch and wait; securing the bundle is the checker's business, tested on its own.
struct Utilities : BootstrapperUtilities {
  // The folders come back unchanged, so the tool stays where the test wrote it.
  Paths secureFolders(const Paths& folders, OVNSecureCopyState, const std::optional<std::string>&,
                      bool) const override {
    return folders;
  }
};

// Every check passes, because the tool is a plain shell script without a signature.
struct Checks : SystemChecking {
  std::optional<std::string> insecureFileSystemMessage() const override { return std::nullopt; }
  std::optional<std::string> misconfiguredUmaskMessage() const override { return std::nullopt; }
  bool isSignedCodeValid(const std::string&) const override { return true; }
  bool enforceRootExecutablePermissions(const std::string&) const override { return true; }
};

// Download states are dropped, so `install` holds the install channel alone, in order of arrival.
// The tests read it after launch() has returned or thrown.
struct Listener : DownloadStatusListenerService {
  std::mutex mutex;
  std::vector<std::int64_t> install;
  void downloadStatusUpdateWithNewStatus(std::int64_t) override {}
  void installStatusUpdateWithNewStatus(std::int64_t s) override {
    std::lock_guard lock(mutex);
    install.push_back(s);
  }
};

class InstallControllerTest : public platform::testing::TempRootTest {
 protected:
  // The tool: a shell script that records where it runs and what it got, then runs `tail`.
  TARN3HandlerDirectories withTool(const std::string& tail) {
    // The space in the bundle's name is part of the test: the launch has to carry the path through
    // as one piece.
    const std::string tool = "/CID/Orvane Installer.bundle/Contents/MacOS/tools/Kestrun";
    // `$0` is the path the script was started by, so the record lands beside the tool as
    // Kestrun.ran. The first redirect starts the file anew and the second appends. printf repeats
    // its format for each argument, which gives one line per argument and a blank line for an
    // empty one. `tail` comes last, so its result is the script's result.
    fs::path path = tempRoot().writeFile(
        tool, "#!/bin/sh\npwd > \"$0.ran\"\nprintf '%s\\n' \"$@\" >> \"$0.ran\"\n" + tail + "\n");
    // Sets the mode to 0700. Without an execute bit the script could not be started at all.
    fs::permissions(path, fs::perms::owner_all);
    TARN3HandlerDirectories d;
    d.cidDirectory = tempRoot().path("/CID");
    return d;
  }
  // Each call builds a new controller, but the states go to the fixture's listener. The password
  // is not passed here: the controller takes it from Config.
  std::int64_t launch(const TARN3HandlerDirectories& d) {
    InstallController controller(std::make_shared<Utilities>(), std::make_shared<Config>(),
                                 listener, std::make_shared<Checks>());
    return controller.launchInstaller(d, "CORE", std::nullopt, "");
  }
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
};

TEST_F(InstallControllerTest, TheToolRunsInItsOwnFolderAndItsExitStatusIsTheLastState) {
  platform::log::CaptureSink capture;
  auto d = withTool("exit 9");
  EXPECT_EQ(launch(d), 9);
  // 15 is reported before the tool starts, and the tool's own exit status follows unchanged.
  EXPECT_EQ(listener->install, (std::vector<std::int64_t>{15, 9}));
  auto ran = tempRoot().readFile("/CID/Orvane Installer.bundle/Contents/MacOS/tools/Kestrun.ran");
  ASSERT_TRUE(ran);
  const std::string folder = tempRoot().path("/CID/Orvane Installer.bundle/Contents/MacOS/tools");
  // The password reaches the tool in clear, since masking applies to the log only. The blank line
  // at the end is the empty telemetry value, passed as a real argument.
  EXPECT_EQ(*ran, folder +
                      "\n--install\n--ui\n--tamper_password\ntamper-secret\n--features\nCORE\n"
                      "--telemetryServer\n\n");
  for (const auto& line : capture.messages())
    EXPECT_EQ(line.find("tamper-secret"), std::string::npos) << line;
  EXPECT_TRUE(capture.contains("BootstrapRuxDownloader: Installer completed with status 9"));
}

// A signal's number is no installer state: a killed tool is a failed install.
TEST_F(InstallControllerTest, AToolKilledByASignalReportsFailure) {
  // `$$` is the script's own process ID, so the shell ends itself with SIGTERM. That signal's
  // number is 15, the same as the state reported at the start, so passing it on would look like an
  // install still under way. The expected result is 1.
  auto d = withTool("kill -TERM $$");
  EXPECT_EQ(launch(d), 1);
  EXPECT_EQ(listener->install, (std::vector<std::int64_t>{15, 1}));
}

TEST_F(InstallControllerTest, AToolThatCannotStartThrowsAndReportsNothingAfterInstalling) {
  // The tools folder exists but holds no tool, so it is the start itself that fails, not the
  // change into the folder. The channel stays at 15, and the exception is what tells the caller.
  TARN3HandlerDirectories d;
  d.cidDirectory = tempRoot().path("/CID");
  tempRoot().makeDirectory("/CID/Orvane Installer.bundle/Contents/MacOS/tools");
  EXPECT_ANY_THROW(launch(d));
  EXPECT_EQ(listener->install, (std::vector<std::int64_t>{15}));
}

}  // namespace
