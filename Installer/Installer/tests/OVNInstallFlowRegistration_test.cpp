// The registration wait of the window against the configuration daemon's stand-in: the values
// the management agent writes reach the page through the daemon's change notification and the
// settings client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Installer/Installer/OVNInstallFlow.h"
#include "Installer/Installer/tests/PassingMachine.h"
#include "Shared/OVNFilePermissionsChecker.h"
#include "Shared/OVNSystemProfiler.h"
#include "ipc/Timing.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "ipc/testing/BrokeredTest.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/PropertyList.h"

namespace fs = std::filesystem;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::foundation::Value;

namespace {

using installer_testing::kBundle;

// Runs the main queue in 20 ms slices and tests the condition between them, so queued work can
// make it true. Gives up with false after 30 seconds.
bool runMainUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    RunLoop::main().runUntil(std::chrono::system_clock::now() + std::chrono::milliseconds(20));
  }
  return true;
}

class RegistrationWaitTest : public BrokeredTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as the passing machine is laid in its temporary root.
    BrokeredTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the key folders must be owned by root";
    ASSERT_NO_FATAL_FAILURE(installer_testing::layPassingMachine(
        tempRoot(), [] { return installer_testing::profile(14); }));
  }
  void TearDown() override {
    installer_testing::forgetPassingMachine();
    // The launcher is process-wide, so it is taken away here; blocks left on the main queue then
    // run now and not inside another test.
    OVNInstallFlow::setLauncherForTesting(nullptr);
    RunLoop::main().drainPending();
  }
};

TEST_F(RegistrationWaitTest, ValuesWrittenThroughTheConfigurationDaemonMoveThePage) {
  auto broker = startBroker();
  // Made before the daemon starts; a start-up notification posted earlier than the waiter would be
  // missed.
  NotificationWaiter started(
      OVNConfigServiceDomainForType(OVNConfigServiceTypeYot)->startUpNotificationName);
  auto configD = startPeer({}, longMapWaits(), ORVANE_CONFIGD);
  ASSERT_TRUE(started.waitFor(1)) << "OrvaneConfigD did not start";
  auto timing = ipc::timing();
  // Changes the settings client's limits alone and keeps the other current timings. It must come
  // before the flow and the agent below make their clients.
  timing.settingsMaxAttempts = 3;
  timing.settingsWaitingDelay = std::chrono::milliseconds(100);
  timing.settingsConnectTimeout = timing.settingsReplyTimeout = std::chrono::seconds(10);
  ipc::setTiming(timing);

  // The daemon: download done, install done.
  OVNInstallFlow::setLauncherForTesting([](OVNInstallFlow& flow) {
    // Both phases end with 0, the download first; the entry points pass each state to the main
    // queue.
    flow.downloadStatusUpdateWithNewStatus(0);
    flow.installStatusUpdateWithNewStatus(0);
    return true;
  });
  auto configuration = OVNBootstrapConfiguration::configurationForArguments(
      std::vector<std::string>{"Orvane Installer"}, false);
  auto flow = std::make_shared<OVNInstallFlow>(configuration, tempRoot().path(kBundle).string());
  flow->awakeFromNib(nullptr);
  ASSERT_TRUE(runMainUntil([&] { return flow->currentProgressViewState() == 0; }));
  flow->nextActionButtonPressed();
  // No value yet: the registration page waits.
  ASSERT_TRUE(runMainUntil([&] { return flow->currentProgressViewState() == 7; }));
  EXPECT_EQ(flow->model().registrationStatusText, "Registering with Orvane Conclave");

  // The test plays the agent through a client of its own and never calls the flow's change
  // handler, so the page moves on the daemon's notification.
  auto agent = ZelGlobalSettingsClient::yotSettingsClientWithDelegate(nullptr);
  agent->setObject(Value("registered"), kOVNYotRegistrationStatus, {});
  ASSERT_TRUE(
      runMainUntil([&] { return flow->model().registrationStatusIconImage == "ico_st_success"; }));
  // "registered" changes the icon and the text but does not end the wait; the page leaves 7 when
  // the policy has arrived.
  EXPECT_EQ(flow->currentProgressViewState(), 7);
  EXPECT_EQ(flow->model().registrationStatusText, "Registered with Orvane Conclave");

  agent->setObject(Value("policy received"), kOVNYotRegistrationStatus, {});
  ASSERT_TRUE(runMainUntil([&] { return flow->currentProgressViewState() == 3; }));
  EXPECT_EQ(flow->currentInstallationState(), 33);
  EXPECT_EQ(flow->model().summaryIconImage, "ico_st_success");
}

}  // namespace
