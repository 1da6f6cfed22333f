/*
 * Tests the network status monitor against real interfaces inside a separate network namespace,
 * with Wi-Fi facts supplied by a static client. The fixture sets up one wired interface with a
 * default route; each test then changes addresses, routes or tunnels and looks at what the monitor
 * reports. Reports are collected as pictures, and waiting for one means running the main loop
 * until a condition holds. Log messages are captured too, since some behaviour, such as a repeated
 * scan being skipped, shows only there. Tests using the fixture are skipped where the namespace or
 * tunnel devices are unavailable.
 */
#include "network/OVNNetworkStatusInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/log/CaptureSink.h"
#include "platform/sys/Wifi.h"
#include "platform/testing/NetworkNamespace.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Value;
using Dictionary = Value::Dictionary;

// The mapping is not one to one: 2 and 3 both become 4, and 7 and 8 both become 3. The values 5,
// 11, 12 and -1 become 0. The Wi-Fi test below relies on 4 becoming 6.
TEST(NetworkStatusInfo, WifiSecurityCodes) {
  const std::pair<std::int64_t, std::uint64_t> table[] = {
      {0, 1}, {1, 2}, {2, 4}, {3, 4},  {4, 6},  {5, 0},  {6, 2},
      {7, 3}, {8, 3}, {9, 5}, {11, 0}, {12, 0}, {-1, 0},
  };
  for (const auto& [security, code] : table) {
    EXPECT_EQ(OVNNetworkStatusInfo::translateWLANEncryption(security), code) << security;
  }
}

// Runs the main loop until `done`; the bound is only a safety net.
template <class F>
bool runMainUntil(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Runs in slices of at most 100 ms, so the condition and the deadline are looked at again even
    // when nothing arrives on the loop.
    platform::dispatch::RunLoop::main().runUntil(platform::dispatch::dispatchTime(
        platform::dispatch::DISPATCH_TIME_NOW, std::chrono::milliseconds(100)));
  }
  return true;
}

// One report as the handler got it, copied so that it can be examined after the callback has
// returned.
struct Picture {
  std::string primary;
  Dictionary interfaces;
};

class NetworkStatusInNamespace : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may rely on everything
    // prepared below.
    if (!ns_.available()) GTEST_SKIP() << ns_.reason();
    if (auto why = ns_.tunUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    facts_ = platform::sys::NetworkFacts::forNamespace(ns_.path());
    wifi_ = std::make_shared<platform::sys::StaticWifiClient>();
    facts_->setWifiClient(wifi_);
    // A wired interface with an address and the default route.
    ns_.mustIP({"tuntap", "add", "dev", "tap0", "mode", "tap"});
    ns_.mustIP({"link", "set", "tap0", "address", "02:00:00:00:00:01", "up"});
    ns_.mustIP({"addr", "add", "10.9.0.2/24", "dev", "tap0"});
    // The metric of 20 leaves room for a better route: a later test adds one with metric 5, and
    // the lower metric wins.
    ns_.mustIP({"route", "add", "default", "via", "10.9.0.1", "dev", "tap0", "metric", "20"});
    monitor_ = std::make_shared<OVNNetworkStatusInfo>(facts_, std::chrono::milliseconds(20));
  }

  // Separate from SetUp, so a test can prepare interfaces before the first picture or use the
  // monitor without starting it.
  void start() {
    monitor_->startMonitoringWithHandler([this](const std::string& primary, const Dictionary& d) {
      pictures_.push_back({primary, d});
    });
  }

  // True once a picture arrived for which `test` holds.
  template <class F>
  bool awaitPicture(F test) {
    // Searches all pictures so far, not just the newest. A state that was reported and then
    // replaced still counts, and extra pictures in between do no harm.
    return runMainUntil([&] {
      for (const auto& p : pictures_) {
        if (test(p)) return true;
      }
      return false;
    });
  }

  // Gives a null value for an interface that is not in the picture, so conditions can index the
  // result without checking first. The static object keeps the returned reference valid.
  static const Value& entry(const Picture& p, const std::string& name) {
    static const Value none;
    const Value* v = p.interfaces.find(name);
    return v ? *v : none;
  }

  platform::log::CaptureSink capture_;
  platform::testing::NetworkNamespace ns_;
  std::shared_ptr<platform::sys::NetworkFacts> facts_;
  std::shared_ptr<platform::sys::StaticWifiClient> wifi_;
  std::shared_ptr<OVNNetworkStatusInfo> monitor_;
  std::vector<Picture> pictures_;
};

// The first picture must be delivered inside the start call itself, so the test never runs the
// main loop.
TEST_F(NetworkStatusInNamespace, StartPictureWithWifiDetailsOnTheCallingThread) {
  // One end of a virtual cable stands in for the wireless card; the facts set for its name in the
  // Wi-Fi client supply the network details.
  ns_.mustIP({"link", "add", "veth0", "type", "veth", "peer", "name", "wlan0"});
  ns_.mustIP({"link", "set", "wlan0", "address", "02:00:00:00:00:02"});
  wifi_->set("wlan0", platform::sys::WifiInterfaceFacts{"Office", "0a:0b:0c:0d:0e:0f", 4});
  ns_.mustIP({"link", "add", "veth1", "type", "veth", "peer", "name", "wlan1"});
  // Has a network name but no base-station address, to show that the type is still wireless while
  // the details are left out.
  wifi_->set("wlan1", platform::sys::WifiInterfaceFacts{"Office", std::nullopt, 4});

  start();
  ASSERT_EQ(pictures_.size(), 1u);  // before start returned
  const Picture& p = pictures_[0];
  EXPECT_EQ(p.primary, "tap0");
  const Value& tap = entry(p, "tap0");
  EXPECT_EQ(tap["mac"].stringValue(), "02:00:00:00:00:01");
  EXPECT_EQ(tap["type"].stringValue(), "Ethernet");
  EXPECT_EQ(tap["inet"], Value(Value::Array{Value("10.9.0.2")}));
  EXPECT_TRUE(tap["inet6"].isArray());
  // The loopback interface must not be reported.
  EXPECT_TRUE(p.interfaces.find("lo") == nullptr);

  const Value& wlan = entry(p, "wlan0");
  EXPECT_EQ(wlan["type"].stringValue(), "IEEE80211");
  // The encryption value 6 is the translation of security type 4 set above, not the raw number.
  EXPECT_EQ(wlan["wireless"], Value(Dictionary{{"encryption", Value(std::uint64_t{6})},
                                               {"ssid", Value("Office")},
                                               {"mac", Value("0a:0b:0c:0d:0e:0f")}}));
  // Without a base-station address there is no "wireless".
  EXPECT_TRUE(entry(p, "wlan1")["wireless"].isNull());
  EXPECT_EQ(entry(p, "wlan1")["type"].stringValue(), "IEEE80211");
  // The remembered interfaces must equal what the handler was given.
  EXPECT_EQ(monitor_->lastSentInterfaces(), p.interfaces);
}

// Follows the primary interface from tap0 to tap1 and then to none, checking both the pictures and
// the log lines.
TEST_F(NetworkStatusInNamespace, ReportsAddressesAndAMovedDefaultRoute) {
  start();
  ns_.mustIP({"addr", "add", "10.9.0.3/24", "dev", "tap0"});
  EXPECT_TRUE(awaitPicture([](const Picture& p) {
    return entry(p, "tap0")["inet"] == Value(Value::Array{Value("10.9.0.2"), Value("10.9.0.3")});
  }));
  const auto lines = capture_.messages("config");
  // Only the start of the line and one key are compared, so further change keys in the same line
  // do not matter.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("An interface link state change was detected. Change keys: ", 0) == 0 &&
           line.find("State:/Network/Interface/tap0/IPv4") != std::string::npos;
  }));

  ns_.mustIP({"tuntap", "add", "dev", "tap1", "mode", "tap"});
  ns_.mustIP({"link", "set", "tap1", "up"});
  ns_.mustIP({"addr", "add", "10.7.0.2/24", "dev", "tap1"});
  // With metric 5 against 20 this route is preferred although the one over tap0 still exists, so
  // the primary interface must move.
  ns_.mustIP({"route", "add", "default", "via", "10.7.0.1", "dev", "tap1", "metric", "5"});
  EXPECT_TRUE(awaitPicture([](const Picture& p) {
    return p.primary == "tap1" &&
           entry(p, "tap1")["inet"] == Value(Value::Array{Value("10.7.0.2")});
  }));
  EXPECT_TRUE(
      capture_.waitForMessage("Primary Service change detected. Set primary interface to tap1"));

  // Every default route gone: the primary interface is the empty text.
  ns_.mustIP({"route", "del", "default", "dev", "tap1"});
  // Between the two deletions the route over tap0 is the only default, so tap0 may be reported
  // once more; the wait below accepts that and looks for the empty name.
  ns_.mustIP({"route", "del", "default", "dev", "tap0"});
  EXPECT_TRUE(awaitPicture([](const Picture& p) { return p.primary.empty(); }));
  EXPECT_TRUE(
      capture_.contains("Primary Service change detected. Reset primary interface to empty."));
}

TEST_F(NetworkStatusInNamespace, TheShortenedPollFindsATunnel) {
  start();
  // Lets the first scan finish before the log is cleared, so that the message checked later comes
  // from finding utun7.
  runMainUntil([&] { return monitor_->lastDetectedInterfaces().has_value(); });
  capture_.clear();
  ns_.mustIP({"tuntap", "add", "dev", "utun7", "mode", "tun"});
  ns_.mustIP({"link", "set", "utun7", "up"});
  ns_.mustIP({"addr", "add", "10.8.0.1/32", "dev", "utun7"});
  // A tunnel entry holds just its addresses: comparing the whole dictionary also proves that there
  // is no "mac" or "type" in it.
  const Dictionary expected{{"inet", Value(Value::Array{Value("10.8.0.1")})}};
  EXPECT_TRUE(runMainUntil([&] {
    auto detected = monitor_->lastDetectedInterfaces();
    return detected && detected->find("utun7") != nullptr &&
           *detected->find("utun7") == Value(expected);
  }));
  EXPECT_TRUE(capture_.contains("Found virtual interfaces: " +
                                Value(Dictionary{{"utun7", Value(expected)}}).description()));
  // The owner hears of it with the next change report.
  EXPECT_TRUE(awaitPicture([&](const Picture& p) { return entry(p, "utun7") == Value(expected); }));

  // A tunnel with an IPv4 and an IPv6 entry keeps the address of its last entry only.
  ns_.mustIP({"addr", "add", "fd00:8::1/128", "dev", "utun7", "nodad"});
  // Asks for the tunnels directly on each pass, so this part does not depend on a report reaching
  // the handler. The expected value has "inet6" only, although the IPv4 address is still set.
  EXPECT_TRUE(runMainUntil([&] {
    auto v = monitor_->getVirtualInterfaces();
    const Value* u = v.find("utun7");
    return u && *u == Value(Dictionary{{"inet6", Value(Value::Array{Value("fd00:8::1")})}});
  }));
}

// Tells "never scanned", where lastDetectedInterfaces has no value, from "scanned and found
// nothing", where it holds an empty dictionary. Only the first state makes an empty result count
// as a change. The monitor is not started; the checks are called by hand.
TEST_F(NetworkStatusInNamespace, NoRescanOnceTheFirstScanFoundNothing) {
  // Never scanned: a scan runs; an equal empty result later does not rescan.
  monitor_->checkForInterfaces();
  EXPECT_TRUE(
      capture_.contains("Detected change in virtual interfaces, kicking off full detection"));
  ASSERT_TRUE(monitor_->lastDetectedInterfaces());
  EXPECT_TRUE(monitor_->lastDetectedInterfaces()->empty());
  // Clearing the log is essential: the message of the first scan would otherwise make the last
  // check fail.
  capture_.clear();
  monitor_->checkForInterfaces();
  EXPECT_FALSE(
      capture_.contains("Detected change in virtual interfaces, kicking off full detection"));
}

// Stopping must also drop the remembered state, so both stored results are expected to have no
// value afterwards.
TEST_F(NetworkStatusInNamespace, NothingAfterStop) {
  start();
  monitor_->stopMonitoring();
  EXPECT_FALSE(monitor_->lastSentInterfaces());
  // Taken after the stop, so the picture delivered by start is already counted and any later one
  // shows as a difference.
  const std::size_t before = pictures_.size();
  ns_.mustIP({"addr", "add", "10.9.0.9/24", "dev", "tap0"});
  ns_.mustIP({"tuntap", "add", "dev", "utun3", "mode", "tun"});
  // Whatever is still queued for the main loop runs now; none of it may reach the handler.
  platform::dispatch::RunLoop::main().runUntil(
      platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW,
                                       std::chrono::milliseconds(300)),
      false);
  // The address and the tunnel added after the stop would each have been a reason to report.
  EXPECT_EQ(pictures_.size(), before);
  EXPECT_FALSE(monitor_->lastDetectedInterfaces());
}

// An object on the stack is not owned by a shared_ptr, and starting must refuse it. The expected
// type matters: std::bad_weak_ptr does not derive from std::logic_error, so letting that one
// escape would fail the test.
TEST(NetworkStatusInfo, MonitoringNeedsASharedOwner) {
  OVNNetworkStatusInfo onStack;
  EXPECT_THROW(onStack.startMonitoringWithHandler(nullptr), std::logic_error);
}

}  // namespace
