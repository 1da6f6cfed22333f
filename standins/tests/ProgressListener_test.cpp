// The progress listener peer: one line per state on either channel, and one cancel request to the
// daemon's controller service when the given state arrives.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "Shared/DownloadControllerService.h"
#include "Shared/DownloadStatusListenerService.h"
#include "Shared/OVNInstallerState.h"
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "ipc/testing/BrokeredTest.h"

namespace {

// The daemon's controller service: counts the cancel requests.
class Controller : public DownloadControllerService {
 public:
  // Can run while the test thread sits in waitForCancel, so the count changes under the same mutex
  // that guards the wait's predicate; otherwise the wake-up could be missed.
  void cancelInstall() override {
    std::lock_guard lock(m_);
    ++cancels_;
    cv_.notify_all();
  }
  // A cancel that arrived before this call satisfies the predicate at once. The result is false
  // only if kSafetyNet runs out with cancels_ still 0.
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

class ProgressListenerTest : public BrokeredTest {};

TEST_F(ProgressListenerTest, PrintsEachStateAndCancelsOnTheGivenOne) {
  auto broker = startBroker();
  auto controller = std::make_shared<Controller>();
  auto services = OVNXPCServiceHelper::create();
  // Started ahead of the listener process, so that the cancel request has a receiver.
  services->startService<DownloadControllerService>(kOVNBootstrapDownloadControllerServiceName,
                                                    controller);
  PeerProcess listener(PROGRESS_LISTENER, {"--cancel-on", "25"});
  ASSERT_EQ(listener.readLine(), "listening");

  OVNXPCClientHelper daemon;
  // Here the test plays the daemon's part: it connects to the service the listener offers, and 0
  // means connected.
  ASSERT_EQ(daemon.connectAndWaitForFirstConnectionForService(
                kOVNBootstrapdownloadStatusListnerServiceName,
                platform::xpc::XPCInterface::interfaceWithProtocol<DownloadStatusListenerService>(),
                kSafetyNet.count()),
            0);
  auto proxy = std::dynamic_pointer_cast<DownloadStatusListenerService>(
      daemon.remoteObjectProxyForService(kOVNBootstrapdownloadStatusListnerServiceName));
  ASSERT_TRUE(proxy);
  proxy->downloadStatusUpdateWithNewStatus(11);
  proxy->downloadStatusUpdateWithNewStatus(25);
  EXPECT_EQ(listener.readLine(), std::string("download 11 ") + getNameForState(11));
  EXPECT_EQ(listener.readLine(), std::string("download 25 ") + getNameForState(25));
  // This line shows only that the listener sent the request; waitForCancel then checks that it
  // arrived.
  EXPECT_EQ(listener.readLine(), "cancel sent");
  EXPECT_TRUE(controller->waitForCancel());

  // A state on the install channel; the cancel is sent once only.
  proxy->installStatusUpdateWithNewStatus(25);
  EXPECT_EQ(listener.readLine(), std::string("install 25 ") + getNameForState(25));
  // A second cancel after "install 25" would print its own line, and readLine would return that
  // instead of "install 9".
  proxy->installStatusUpdateWithNewStatus(9);
  EXPECT_EQ(listener.readLine(), std::string("install 9 ") + getNameForState(9));
  EXPECT_EQ(controller->cancels(), 1);
}

}  // namespace
