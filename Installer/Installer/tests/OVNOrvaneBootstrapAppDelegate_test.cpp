#include "Installer/Installer/OVNOrvaneBootstrapAppDelegate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/OVNXPCConstants.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"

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

  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::seteuid(65534) != 0) ::_exit(90);
    auto controller = makeController();
    const bool launched = controller->launchDownloader(true);
    std::int64_t states[3] = {launched, controller->installerState(),
                              controller->currentInstallationState()};
    (void)!::write(pipe[1], states, sizeof states);
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::int64_t states[3] = {-1, -1, -1};
  EXPECT_EQ(::read(pipe[0], states, sizeof states), static_cast<ssize_t>(sizeof states));
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(states[0], 0);
  EXPECT_EQ(states[1], 6);
  EXPECT_EQ(states[2], 34);

  // As root the right is granted, but this test program carries no helper to bless.
  auto controller = makeController();
  EXPECT_FALSE(controller->launchDownloader(true));
  EXPECT_EQ(controller->installerState(), 6);
  EXPECT_EQ(controller->currentInstallationState(), 1);
  EXPECT_FALSE(fs::exists(caches));
}

}  // namespace
