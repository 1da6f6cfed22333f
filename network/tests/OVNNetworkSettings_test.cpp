// The proxy-settings watcher: a change of the system's proxy settings file, seen through the
// main run loop, calls every watcher once.

#include "network/OVNNetworkSettings.h"

#include "platform/dispatch/RunLoop.h"
#include "platform/log/CaptureSink.h"
#include "platform/sys/ProxySettings.h"
#include "platform/testing/TempRootTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

using platform::dispatch::RunLoop;

class OVNNetworkSettingsTest : public platform::testing::TempRootTest {
 protected:
  // Runs the main run loop until `done` holds (the bound is a safety net).
  static bool runMainUntil(const std::function<bool()>& done) {
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > bound) {
        return false;
      }
      RunLoop::main().runUntil(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
    }
    return true;
  }
};

// One process, one root: the watch follows the root prefix of its first use, so the cases share
// one test.
TEST_F(OVNNetworkSettingsTest, EveryChangeCallsEveryWatcherOnce) {
  platform::log::CaptureSink capture;
  // A change with no watcher: nothing logged, nothing called.
  OVNNetworkSettings::reportProxyChange();
  std::atomic<int> probe{0};
  OVNNetworkSettings::monitorProxyChangeWithNotificationBlock([&] { ++probe; });
  // The report ran on the shared queue before the registration: it found no watcher.

  std::atomic<int> first{0}, second{0};
  OVNNetworkSettings::monitorProxyChangeWithNotificationBlock([&] { ++first; });
  OVNNetworkSettings::monitorProxyChangeWithNotificationBlock([&] { ++second; });

  platform::sys::ProxySettings settings;
  settings.httpEnable = true;
  settings.httpProxy = "proxy.example";
  settings.httpPort = 3128;
  ASSERT_TRUE(platform::sys::writeSystemProxySettings(settings));
  ASSERT_TRUE(runMainUntil([&] { return probe == 1 && first == 1 && second == 1; }));
  EXPECT_TRUE(capture.waitForMessage("Proxy setting change detected. Report to 3 watcher(s)."));

  settings.httpPort = 8080;
  ASSERT_TRUE(platform::sys::writeSystemProxySettings(settings));
  ASSERT_TRUE(runMainUntil([&] { return probe == 2 && first == 2 && second == 2; }));
  EXPECT_EQ(platform::sys::readSystemProxySettings().httpPort, 8080);

  // An unrelated file in the same folder is no change; a later change still is exactly one.
  tempRoot().writeFile("/Library/Preferences/SystemConfiguration/other.plist", "<plist/>");
  settings.httpEnable = false;
  ASSERT_TRUE(platform::sys::writeSystemProxySettings(settings));
  ASSERT_TRUE(runMainUntil([&] { return probe == 3 && first == 3 && second == 3; }));
  // Let anything else that was queued run, then count again.
  RunLoop::main().runUntil(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 3);
  EXPECT_EQ(probe, 3);
}

}  // namespace
