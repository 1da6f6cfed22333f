#include "Installer/Installer/OVNOrvaneBootstrapAppDelegate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>

#include "Installer/HelperTool/HelperToolConstants.h"
#include "Installer/Installer/OVNInstallerFileManager.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/OVNXPCConstants.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "platform/codesign/Identity.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/PropertyList.h"
#include "platform/launchd/testing/Supervisor.h"
#include "platform/sys/Paths.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"
#include "platform/testing/Wait.h"

namespace fs = std::filesystem;
using platform::dispatch::RunLoop;

namespace {

constexpr std::chrono::seconds kSafetyNet{30};

// The install flow's side, recorded.
class RecordingController : public OVNOrvaneBootstrapAppDelegate {
 public:
  using OVNOrvaneBootstrapAppDelegate::OVNOrvaneBootstrapAppDelegate;
  std::vector<std::string> events;
  int nextActions = 0;

 protected:
  void nextAction() override { ++nextActions; }
  void bootstrapDownloaderUpdate(std::int64_t state) override {
    events.push_back("download " + std::to_string(state));
  }
  void bootstrapInstallerUpdate(std::int64_t state) override {
    events.push_back("install " + std::to_string(state));
  }
  void finalizeShutdown() override { events.push_back("shutdown"); }
};

std::shared_ptr<RecordingController> makeController(std::vector<std::string> arguments = {}) {
  arguments.insert(arguments.begin(), "Orvane Installer");
  auto configuration = OVNBootstrapConfiguration::configurationForArguments(arguments, false);
  return std::make_shared<RecordingController>(configuration, "/nowhere/Orvane Installer.app");
}

// Runs the main queue until the condition holds (the safety net bounds it).
bool runMainUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kSafetyNet;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    RunLoop::main().runUntil(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  }
  return true;
}

// The daemon's controller service, served in this process.
class Daemon : public DownloadControllerService {
 public:
  void cancelInstall() override {
    std::lock_guard lock(m_);
    ++cancels_;
    cv_.notify_all();
  }
  bool waitForCancel() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kSafetyNet, [&] { return cancels_ > 0; });
  }
  int cancels() {
    std::lock_guard lock(m_);
    return cancels_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int cancels_ = 0;
};

class LaunchLinkTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    platform::codesign::testing::installDevelopmentAnchor();
    OVNOrvaneBootstrapAppDelegate::setTimingForTesting({std::chrono::milliseconds(20)});
  }
  void TearDown() override { OVNOrvaneBootstrapAppDelegate::setTimingForTesting({}); }

  std::unique_ptr<platform::testing::PeerProcess> startBroker() {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    OVNDistributedNotificationCenter::addObserver(
        this,
        [&](const OVNDistributedNotificationCenter::Notification&) {
          std::lock_guard lock(m);
          started = true;
          cv.notify_all();
        },
        std::string(kOVNXPCBrokerServerDidStartNotification));
    auto broker =
        std::make_unique<platform::testing::PeerProcess>(ORVANE_CBR, std::vector<std::string>{});
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, kSafetyNet, [&] { return started; }));
    lock.unlock();
    OVNDistributedNotificationCenter::removeObserver(this);
    return broker;
  }
};

// The daemon's states reach the flow on the main queue in order; the controller connection
// comes with the daemon's service, and a cancel is sent only through it.
TEST_F(LaunchLinkTest, StatesArriveOnTheMainQueueAndCancelNeedsTheDaemon) {
  auto broker = startBroker();
  auto serviceHelper = OVNXPCServiceHelper::create();
  auto controller = makeController();
  controller->setServiceHelperForTesting(serviceHelper);
  controller->registerNotification();
  EXPECT_EQ(controller->bootstrapDownloaderNotificationId().size(), 36u);

  // Before the daemon's service exists: nothing to cancel, the timer goes on.
  controller->startProgressUpdate();
  EXPECT_TRUE(controller->hasProgressTimer());
  EXPECT_TRUE(controller->isIndeterminateProgress());
  controller->cancelDownload();
  EXPECT_TRUE(controller->hasProgressTimer());

  // The daemon: reports states to the listener and serves its controller service.
  OVNXPCClientHelper daemonClient;
  auto listener = std::dynamic_pointer_cast<DownloadStatusListenerService>([&] {
    daemonClient.connectAndWaitForFirstConnectionForService(
        kOVNBootstrapdownloadStatusListnerServiceName,
        platform::xpc::XPCInterface::interfaceWithProtocol<DownloadStatusListenerService>(),
        kSafetyNet.count());
    return daemonClient.remoteObjectProxyForService(kOVNBootstrapdownloadStatusListnerServiceName);
  }());
  ASSERT_TRUE(listener);
  listener->downloadStatusUpdateWithNewStatus(2);
  listener->downloadStatusUpdateWithNewStatus(31);
  listener->installStatusUpdateWithNewStatus(15);
  listener->downloadStatusUpdateWithNewStatus(32);
  ASSERT_TRUE(runMainUntil([&] { return controller->events.size() == 4; }));
  EXPECT_EQ(controller->events,
            (std::vector<std::string>{"download 2", "download 31", "install 15", "download 32"}));

  auto daemon = std::make_shared<Daemon>();
  serviceHelper->startService<DownloadControllerService>(kOVNBootstrapDownloadControllerServiceName,
                                                         daemon);
  ASSERT_TRUE(runMainUntil([&] { return controller->bootstrapDownloader() != nullptr; }));
  controller->cancelDownload();
  EXPECT_TRUE(daemon->waitForCancel());
  EXPECT_FALSE(controller->hasProgressTimer());

  EXPECT_EQ(daemon->cancels(), 1);
  serviceHelper->stopService(kOVNBootstrapDownloadControllerServiceName);
  serviceHelper->stopService(kOVNBootstrapdownloadStatusListnerServiceName);
}

// A status service that reports what the test sets.
class StatusService : public OVNInstallationStatusProtocol {
 public:
  std::int64_t progress = 0;
  platform::foundation::ObjectPtr exception;
  bool valid = true;
  int shutdowns = 0;
  std::int64_t getProgress() override { return progress; }
  platform::foundation::ObjectPtr recentException() override { return exception; }
  bool isProxyValid() override { return valid; }
  void shutdownService() override { ++shutdowns; }
};

TEST_F(LaunchLinkTest, ProgressFromAStatusServiceIsCappedAndAnExceptionEndsTheRun) {
  struct Case {
    std::vector<std::string> arguments;
    std::int64_t progress;
    double shown;
  } cases[] = {
      {{}, 150, 99},
      {{}, 100, 100},
      {{}, 42, 42},
      {{"--quiet"}, 42, 0},
  };
  for (const Case& c : cases) {
    auto controller = makeController(c.arguments);
    controller->updateProgress();  // no status service: nothing
    EXPECT_EQ(controller->progressValue(), 0);
    auto status = std::make_shared<StatusService>();
    status->progress = c.progress;
    controller->setBootstrapInstaller(status);
    controller->startProgressUpdate();
    controller->updateProgress();
    EXPECT_EQ(controller->progressValue(), c.shown) << c.progress;
    EXPECT_EQ(controller->isIndeterminateProgress(), c.arguments.size() == 1);
    controller->stopProgressUpdate();
  }

  auto controller = makeController();
  auto status = std::make_shared<StatusService>();
  status->exception = std::make_shared<platform::foundation::Error>("NSGenericException", 1);
  controller->setBootstrapInstaller(status);
  controller->startProgressUpdate();
  controller->updateProgress();
  EXPECT_EQ(controller->currentInstallationState(), 1);
  EXPECT_EQ(controller->nextActions, 1);
  EXPECT_FALSE(controller->hasProgressTimer());

  // Clean-up shuts the status service down once; a dead connection with the quit under way
  // forgets invalid proxies and finishes the shutdown.
  controller->cleanupConnections();
  controller->cleanupConnections();
  EXPECT_EQ(status->shutdowns, 1);
  EXPECT_EQ(controller->bootstrapInstaller(), nullptr);
  controller->handleConnectionDidDieNotification();
  EXPECT_TRUE(controller->events.empty());
  controller->setShouldTerminate(true);
  auto second = std::make_shared<StatusService>();
  second->valid = false;
  controller->setBootstrapInstaller(second);
  controller->handleConnectionDidDieNotification();
  EXPECT_EQ(controller->bootstrapInstaller(), nullptr);
  EXPECT_EQ(controller->events, std::vector<std::string>{"shutdown"});
}

// The launch stops before any helper request when the right is refused (34) or the helper cannot
// be installed (1); neither leaves a copy of the application behind.
TEST_F(LaunchLinkTest, LaunchFailuresBeforeTheHelperSetTheirStates) {
  if (::geteuid() != 0) GTEST_SKIP() << "the refused right needs a root test to drop to a user";
  ::setenv("HOME", "/home/tester", 1);
  const fs::path caches = tempRoot().path("/home/tester/Library/Caches");

  // The user's try runs in a fresh start of this test program (GoogleTest's threadsafe death
  // test), not in a fork: a fork of this threaded process may inherit a lock that another thread
  // held, and the child would wait on it for ever.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::seteuid(65534) != 0) ::_exit(90);
        auto controller = makeController();
        const bool launched = controller->launchDownloader(true);
        std::fprintf(stderr, "states %d %lld %lld\n", launched ? 1 : 0,
                     static_cast<long long>(controller->installerState()),
                     static_cast<long long>(controller->currentInstallationState()));
        std::fflush(stderr);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "states 0 6 34\n");

  // As root the right is granted, but this test program carries no helper to bless.
  auto controller = makeController();
  EXPECT_FALSE(controller->launchDownloader(true));
  EXPECT_EQ(controller->installerState(), 6);
  EXPECT_EQ(controller->currentInstallationState(), 1);
  EXPECT_FALSE(fs::exists(caches));
}

// ---------------------------------------------------------------------------------------------
// The whole launch: the application, signed with the helper in its bundle, blesses the helper
// under launchd, has it install the broker from the application's private copy and start the
// daemon (here the report program) from a secured copy.

namespace cs = platform::codesign;
using platform::foundation::Value;

class LaunchThroughTheHelperTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper tool runs as root and blesses for root";
    cs::testing::installDevelopmentAnchor();
    ::chmod(tempRoot().root().c_str(), 0755);
    tempRoot().makeDirectory("/Library/Application Support", 0755);
    ::chown(tempRoot().path("/Library/Application Support").c_str(), 0, 80);
    tempRoot().makeDirectory("/Library/LaunchDaemons", 0755);
    tempRoot().makeDirectory("/Library/PrivilegedHelperTools", 0755);
    tempRoot().makeDirectory("/Applications", 0755);
    tempRoot().makeDirectory("/Library/Caches");
    ::chmod(tempRoot().path("/Library/Caches").c_str(), 01777);
    platform::sys::runtimeDirectory();
    ::setenv("HOME", "/Users/u", 1);
    // Ended with SIGTERM when the test goes, which ends the broker it started (killed, it once
    // left the broker running, holding the test program's standard error open long after the
    // test had passed).
    launchd_ = std::make_unique<platform::launchd::testing::Supervisor>(
        std::vector<std::string>{"--throttle-ms", "0"});
    ASSERT_TRUE(launchd_->ready());
    // The helper tool runs a copy of launchctl in the root, not the link the supervisor made.
    const fs::path launchctl = tempRoot().path("/bin/launchctl");
    fs::remove(launchctl);
    fs::copy_file(LAUNCHCTL_PROGRAM, launchctl);
    ::chmod(launchctl.c_str(), 0755);
  }

  static cs::SigningOptions signingAs(const char* identifier) {
    cs::SigningOptions options;
    options.identifier = identifier;
    options.identity = cs::Identity::load(cs::testing::developmentIdentityPath());
    options.flags = cs::kCodeFlagRuntime;
    return options;
  }

  static void writePlist(const Value::Dictionary& dictionary, const fs::path& path) {
    ASSERT_TRUE(platform::foundation::writePropertyListFile(
        Value(dictionary), path.string(), platform::foundation::PropertyListFormat::XML));
  }

  // "/Applications/Orvane Installer.app": the launch program, the helper it blesses, the broker
  // bundle and the daemon; with or without the components folder beside it.
  fs::path makeApplication(bool brokerSigned, bool components) {
    const fs::path app = tempRoot().path("/Applications/Orvane Installer.app");
    for (const char* folder : {"Contents/MacOS/tools", "Contents/Library/LaunchServices",
                               "Contents/Helpers/OrvaneCBR.bundle/Contents/MacOS",
                               "Contents/Helpers/OrvaneCBR.bundle/Contents/Resources"}) {
      fs::create_directories(app / folder);
    }
    fs::copy_file(LAUNCH_PEER, app / "Contents/MacOS/Orvane Installer");
    fs::copy_file(HELPER_TEST_REPORT, app / "Contents/MacOS/tools/com.orvane.bootstrap.helper");
    fs::copy_file(HELPER_TOOL_PROGRAM,
                  app / "Contents/Library/LaunchServices" / kOVNHelperToolServiceName);
    const fs::path broker = app / "Contents/Helpers/OrvaneCBR.bundle";
    fs::copy_file(ORVANE_CBR, broker / "Contents/MacOS/OrvaneCBR");
    writePlist({{"CFBundleExecutable", Value("OrvaneCBR")},
                {"CFBundleIdentifier", Value("com.orvane.orvanecbr")}},
               broker / "Contents/Info.plist");
    writePlist({{"Label", Value("com.orvane.orvanecbr")},
                {"Program", Value("/Library/OrvaneCBR/OrvaneCBR.bundle/Contents/MacOS/OrvaneCBR")},
                {"MachServices", Value(Value::Dictionary{{"com.orvane.xpc.broker", Value(true)}})}},
               broker / "Contents/Resources/com.orvane.orvanecbr.plist");
    if (brokerSigned) {
      EXPECT_EQ(cs::sign(broker.string(), signingAs("com.orvane.orvanecbr")), cs::kStatusSuccess);
    }
    const std::string requirement = std::string("identifier \"") + kOVNHelperToolServiceName +
                                    "\" and anchor apple generic and certificate "
                                    "leaf[subject.OU] = \"9XK2PL4RW6\"";
    writePlist({{"CFBundleExecutable", Value("Orvane Installer")},
                {"CFBundleIdentifier", Value("com.orvane.quarnel.Installer")},
                {"SMPrivilegedExecutables",
                 Value(Value::Dictionary{{kOVNHelperToolServiceName, Value(requirement)}})}},
               app / "Contents/Info.plist");
    std::string why;
    EXPECT_EQ(cs::sign(app.string(), signingAs("com.orvane.quarnel.Installer"), &why),
              cs::kStatusSuccess)
        << why;
    if (components) tempRoot().writeFile("/Applications/Orvane Installer Components/x", "x");
    EXPECT_EQ(::mkfifo(tempRoot().path("/report.fifo").c_str(), 0666), 0);
    return app;
  }

  // The daemon's report: its lines up to "end", or nothing when none comes.
  std::optional<std::vector<std::string>> readReport() {
    const std::string fifo = tempRoot().path("/report.fifo").string();
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int keep = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kSafetyNet;
    while (text.find("end\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    ::close(keep);
    if (text.find("end\n") == std::string::npos) return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The private copies left in the user's caches folder, once they number `count`.
  bool waitForCopies(std::size_t count) {
    const fs::path caches = tempRoot().path("/Users/u/Library/Caches");
    auto copies = [&] {
      std::size_t n = 0;
      std::error_code code;
      for (fs::directory_iterator it(caches, code), end; !code && it != end; it.increment(code)) {
        ++n;
      }
      return n;
    };
    return platform::testing::waitUntil(
        {caches.string()}, [&] { return copies() == count; }, kSafetyNet, std::chrono::seconds(1));
  }

  void runLaunch(bool components);

  std::unique_ptr<platform::launchd::testing::Supervisor> launchd_;
};

// The launch with or without the components folder beside the application: the helper's secured
// copy holds it exactly when it is there.
void LaunchThroughTheHelperTest::runLaunch(bool components) {
  const fs::path app = makeApplication(true, components);
  platform::testing::PeerProcess installer((app / "Contents/MacOS/Orvane Installer").string(),
                                           {"--install"});
  const auto id = installer.readLine();
  ASSERT_TRUE(id && id->starts_with("id ")) << id.value_or("(none)");
  EXPECT_EQ(installer.readLine(), "launch YES 0 0");
  const auto report = readReport();
  ASSERT_TRUE(report) << "the daemon did not run";
  const std::vector<std::string> expected{"arg --install", "arg --ui", "arg --notificationId",
                                          "arg " + id->substr(3)};
  EXPECT_EQ(std::vector<std::string>(report->end() - 5, report->end() - 1), expected);
  EXPECT_NE(std::find(report->begin(), report->end(), "uid 0"), report->end());
  // The copy's folder goes once the helper reports the launch.
  EXPECT_TRUE(waitForCopies(0));
  bool copied = false;
  for (const auto& entry :
       fs::recursive_directory_iterator(tempRoot().path("/Library/Application Support/Orvane"))) {
    copied = copied || entry.path().filename() == kOVNInstallerSupportFolderName;
  }
  EXPECT_EQ(copied, components);
}

TEST_F(LaunchThroughTheHelperTest, TheDaemonRunsFromTheCopyWhichIsThenRemoved) { runLaunch(true); }

TEST_F(LaunchThroughTheHelperTest, WithoutComponentsTheLaunchNamesNoSupportFolder) {
  runLaunch(false);
}

TEST_F(LaunchThroughTheHelperTest, AFailedBrokerRefreshStartsNoDaemon) {
  const fs::path app = makeApplication(false, false);
  platform::testing::PeerProcess installer((app / "Contents/MacOS/Orvane Installer").string(),
                                           {"--install"});
  ASSERT_TRUE(installer.readLine());
  EXPECT_EQ(installer.readLine(), "launch YES 0 0");
  EXPECT_EQ(installer.waitForLine("next "), "next 6 1");
  EXPECT_EQ(installer.wait(), 0);
  // Nothing was launched, and the copy stays for the user to remove.
  std::error_code code;
  EXPECT_TRUE(fs::is_empty(tempRoot().path("/Library/Application Support/Orvane"), code) ||
              !fs::exists(tempRoot().path("/Library/Application Support/Orvane")));
  EXPECT_TRUE(waitForCopies(1));
}

}  // namespace
