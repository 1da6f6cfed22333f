/*
 * Tests the rtnetlink reader and the network facts built on the kernel's interface, address and
 * route tables. The reader tests need no kernel: Messages lays out netlink messages by hand and
 * Table reads them back. The fixture tests change a private network namespace with ip commands,
 * then compare what NetworkFacts reports or wait on the main run loop for a watch to fire. They
 * are skipped where such a namespace or a tun device is not to be had.
 */
#include "platform/sys/NetworkFacts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/sys/Rtnetlink.h"
#include "platform/sys/Wifi.h"
#include "platform/testing/NetworkNamespace.h"
#include "platform/testing/TempRootTest.h"

namespace platform::sys {
namespace {

using rtnetlink::Change;
using rtnetlink::Status;
using rtnetlink::Table;

// Builds netlink messages one after the other in one buffer.
class Messages {
 public:
  // The header goes at used_, which only end() moves forward. Each begin() therefore needs its
  // end() before the next message starts, or the next one overwrites it.
  nlmsghdr* begin(std::uint16_t type) {
    auto* nlh = mnl_nlmsg_put_header(buf_ + used_);
    nlh->nlmsg_type = type;
    return nlh;
  }
  // Netlink messages start on 4-byte boundaries, so a message of 33 bytes advances used_ by 36.
  // The gap stays zero because the buffer starts zeroed.
  void end(nlmsghdr* nlh) { used_ += NLMSG_ALIGN(nlh->nlmsg_len); }

  // A null name, an empty address or a null kind leaves that attribute out of the message
  // altogether, which is not the same as sending it empty.
  void link(std::uint16_t type, int index, const char* name, unsigned short hw,
            std::vector<std::uint8_t> address = {}, const char* kind = nullptr) {
    nlmsghdr* nlh = begin(type);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_index = index;
    ifi->ifi_type = hw;
    if (name) mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
    if (!address.empty()) mnl_attr_put(nlh, IFLA_ADDRESS, address.size(), address.data());
    if (kind) {
      // The kind sits one level down, inside IFLA_LINKINFO. The nest has to be closed after its
      // content is written, since closing it is what fixes its length.
      nlattr* nest = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
      mnl_attr_put_strz(nlh, IFLA_INFO_KIND, kind);
      mnl_attr_nest_end(nlh, nest);
    }
    end(nlh);
  }
  void address(std::uint16_t type, int family, unsigned index, const char* text) {
    nlmsghdr* nlh = begin(type);
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<std::uint8_t>(family);
    ifa->ifa_index = index;
    // Sized for IPv6; an IPv4 address fills the first 4 bytes and only those are sent.
    std::uint8_t raw[16];
    // A failed ASSERT returns from this helper only, not from the test. The message is then never
    // ended, so used_ stays put and the next message takes its place.
    ASSERT_EQ(inet_pton(family, text, raw), 1);
    mnl_attr_put(nlh, IFA_ADDRESS, family == AF_INET ? 4 : 16, raw);
    end(nlh);
  }
  // The default arguments describe an IPv4 default route: destination length 0 in the main table.
  // Passing a dstLen of 24 or another table gives a route that must not count as one.
  void route(std::uint16_t type, std::uint32_t oif, std::uint32_t metric, std::uint8_t dstLen = 0,
             std::uint8_t table = RT_TABLE_MAIN) {
    nlmsghdr* nlh = begin(type);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = dstLen;
    rtm->rtm_table = table;
    rtm->rtm_type = RTN_UNICAST;
    mnl_attr_put_u32(nlh, RTA_OIF, oif);
    mnl_attr_put_u32(nlh, RTA_PRIORITY, metric);
    end(nlh);
  }
  void done() { end(begin(NLMSG_DONE)); }
  void error(int err) {
    nlmsghdr* nlh = begin(NLMSG_ERROR);
    auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
    // Netlink carries errors as negative errno values, so callers pass the plain positive EPERM
    // and the sign is turned here.
    e->error = -err;
    end(nlh);
  }
  // The view covers finished messages only and points into this object, so it must not be used
  // after the object is gone. Messages added later need a new call.
  std::span<const std::uint8_t> bytes() const { return {buf_, used_}; }

 private:
  // The helpers write netlink structures straight into these bytes, which therefore need the
  // 4-byte alignment of nlmsghdr.
  alignas(4) std::uint8_t buf_[8192] = {};
  std::size_t used_ = 0;
};

const std::vector<std::uint8_t> kMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST(RtnetlinkReader, AppliesLinksAddressesAndRoutesInOrder) {
  Messages m;
  m.link(RTM_NEWLINK, 1, "lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0});
  m.link(RTM_NEWLINK, 2, "eth0", ARPHRD_ETHER, kMac);
  m.link(RTM_NEWLINK, 3, "br0", ARPHRD_ETHER, kMac, "bridge");
  m.address(RTM_NEWADDR, AF_INET, 2, "10.0.0.2");
  m.address(RTM_NEWADDR, AF_INET6, 2, "fd00::2");
  m.address(RTM_NEWADDR, AF_INET, 3, "10.1.0.2");
  // The worse route comes first, so taking the first default route seen would give index 3. The
  // lower metric, 100 against 200, has to win and give index 2.
  m.route(RTM_NEWROUTE, 3, 200);
  m.route(RTM_NEWROUTE, 2, 100);
  m.route(RTM_NEWROUTE, 3, 50, 24);                 // not a default route
  m.route(RTM_NEWROUTE, 3, 10, 0, RT_TABLE_LOCAL);  // not the main table
  m.done();

  Table table;
  std::vector<rtnetlink::Event> events;
  // Done comes from the NLMSG_DONE message that closes the dump.
  EXPECT_EQ(table.read(m.bytes(), &events), Status::Done);
  ASSERT_EQ(table.links().size(), 3u);
  EXPECT_EQ(table.links().at(3).kind, "bridge");
  EXPECT_EQ(rtnetlink::hardwareAddressText(table.links().at(2).address), "02:11:22:33:44:55");
  ASSERT_EQ(table.addresses().size(), 3u);
  EXPECT_EQ(table.addresses()[1].address, "fd00::2");
  EXPECT_EQ(table.defaultRoutes().size(), 2u);
  EXPECT_EQ(table.primaryIndex(), 2u);
  // Three links, three addresses and two default routes make the eight.
  EXPECT_EQ(events.size(), 8u);  // the two routes that are not default routes change nothing

  // Removing the better route moves the primary; removing a link drops its addresses.
  Messages later;
  later.route(RTM_DELROUTE, 2, 100);
  later.link(RTM_DELLINK, 2, "eth0", ARPHRD_ETHER);
  events.clear();
  // This batch has no closing NLMSG_DONE, so the reader answers More although it has applied
  // everything in it.
  EXPECT_EQ(table.read(later.bytes(), &events), Status::More);
  EXPECT_EQ(table.primaryIndex(), 3u);
  // Two of the three addresses belonged to index 2 and went with the link, without an RTM_DELADDR.
  // The two events below show that they are not reported separately.
  EXPECT_EQ(table.addresses().size(), 1u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].change, Change::DefaultRoute4);
  EXPECT_EQ(events[1].change, Change::Links);
}

TEST(RtnetlinkReader, ReportsAnErrorAnswer) {
  Messages m;
  m.error(EPERM);
  Table table;
  EXPECT_EQ(table.read(m.bytes()), Status::Failed);
  // The error is handed back as a positive errno, the reverse of the sign used in the message.
  EXPECT_EQ(table.error(), EPERM);
}

TEST(RtnetlinkReader, CutOrCorruptMessagesAreSkippedSafely) {
  Messages m;
  m.link(RTM_NEWLINK, 2, "eth0", ARPHRD_ETHER, kMac, "vlan");
  m.address(RTM_NEWADDR, AF_INET, 2, "10.0.0.2");
  const auto whole = m.bytes();
  // Every prefix, and every single corrupted byte, reads without running past the buffer.
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    // A fresh table for each input keeps what one broken message left behind from affecting the
    // next.
    Table t;
    t.read(whole.first(n));
  }
  for (std::size_t i = 0; i < whole.size(); ++i) {
    std::vector<std::uint8_t> copy(whole.begin(), whole.end());
    // Flipping all eight bits guarantees that the byte differs from the original, whatever its
    // value was.
    copy[i] ^= 0xff;
    Table t;
    t.read(copy);
  }
  Table t;
  // The unspoiled bytes must still read correctly, which shows that the loops above started from
  // valid messages.
  t.read(whole);
  EXPECT_EQ(t.links().at(2).kind, "vlan");
}

// Runs the main loop until `done` is true; the bound is only a safety net.
template <class F>
bool runMainUntil(F done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  // The steady clock keeps the bound right even if the wall clock is set during the test.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The loop runs in slices of 200 ms so that done and the deadline are looked at again in
    // between. A condition that already holds returns true without running the loop at all.
    dispatch::RunLoop::main().runUntil(
        dispatch::dispatchTime(dispatch::DISPATCH_TIME_NOW, std::chrono::milliseconds(200)));
  }
  return true;
}

// Gives each test its own network namespace, a NetworkFacts bound to it and a Wi-Fi client whose
// answers the test sets by hand.
class NetworkFactsInNamespace : public testing::TempRootTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so no test meets the null
    // facts_ left behind here.
    if (!ns_.available()) GTEST_SKIP() << ns_.reason();
    if (auto why = ns_.tunUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    facts_ = NetworkFacts::forNamespace(ns_.path());
    wifi_ = std::make_shared<StaticWifiClient>();
    facts_->setWifiClient(wifi_);
  }

  // The result points into s.interfaces, so the state must be a named variable that outlives the
  // pointer, or be used within the same expression.
  const NetworkInterface* find(const NetworkState& s, const std::string& name) {
    for (const auto& i : s.interfaces) {
      if (i.name == name) return &i;
    }
    return nullptr;
  }

  // Declared first, so it is destroyed last, after the fixture has let go of the facts that were
  // opened from its path.
  testing::NetworkNamespace ns_;
  std::shared_ptr<NetworkFacts> facts_;
  std::shared_ptr<StaticWifiClient> wifi_;
};

TEST_F(NetworkFactsInNamespace, ListsLinkLayerInterfacesWithAddressesTypesAndPrimary) {
  ns_.mustIP({"tuntap", "add", "dev", "tap0", "mode", "tap"});
  ns_.mustIP({"link", "set", "tap0", "address", "02:00:00:00:00:01", "up"});
  ns_.mustIP({"addr", "add", "10.9.0.2/24", "dev", "tap0"});
  // nodad skips duplicate address detection, so the address is usable at once and not tentative
  // for a while.
  ns_.mustIP({"addr", "add", "fd00:9::2/64", "dev", "tap0", "nodad"});
  // The peer is an ordinary virtual Ethernet device that is merely called wlan0. It counts as
  // Wi-Fi because the client is given facts for it below.
  ns_.mustIP({"link", "add", "veth0", "type", "veth", "peer", "name", "wlan0"});
  ns_.mustIP({"link", "set", "veth0", "up"});
  ns_.mustIP({"addr", "add", "10.7.0.2/24", "dev", "veth0"});
  ns_.mustIP({"tuntap", "add", "dev", "utun7", "mode", "tun"});
  ns_.mustIP({"link", "set", "utun7", "up"});
  ns_.mustIP({"addr", "add", "10.8.0.1/32", "dev", "utun7"});
  // The default routes differ in metric, 20 here and 10 on veth0, so veth0 must be the primary
  // although it is added second.
  ns_.mustIP({"route", "add", "default", "via", "10.9.0.1", "dev", "tap0", "metric", "20"});
  ns_.mustIP({"route", "add", "default", "via", "10.7.0.1", "dev", "veth0", "metric", "10"});
  wifi_->set("wlan0", WifiInterfaceFacts{});

  NetworkState s = facts_->state();
  EXPECT_EQ(s.primaryInterface, "veth0");
  EXPECT_EQ(find(s, "lo"), nullptr);
  EXPECT_EQ(find(s, "utun7"), nullptr);  // no link-layer address: left to the virtual poll
  const NetworkInterface* tap = find(s, "tap0");
  ASSERT_NE(tap, nullptr);
  EXPECT_EQ(tap->type, kInterfaceTypeEthernet);
  EXPECT_EQ(tap->hardwareAddress, "02:00:00:00:00:01");
  EXPECT_EQ(tap->ipv4, std::vector<std::string>{"10.9.0.2"});
  // Searched for, not compared as a whole list, because the kernel may add a link-local address of
  // its own.
  EXPECT_NE(std::find(tap->ipv6.begin(), tap->ipv6.end(), "fd00:9::2"), tap->ipv6.end());
  ASSERT_NE(find(s, "wlan0"), nullptr);
  EXPECT_EQ(find(s, "wlan0")->type, kInterfaceTypeIEEE80211);

  // Every interface address, the tunnel's too, IPv4 before IPv6.
  const auto all = facts_->interfaceAddresses();
  auto has = [&](const std::string& name, const std::string& address) {
    return std::any_of(all.begin(), all.end(), [&](const InterfaceAddress& a) {
      return a.name == name && a.address == address;
    });
  };
  EXPECT_TRUE(has("utun7", "10.8.0.1"));
  EXPECT_TRUE(has("lo", "127.0.0.1"));
  EXPECT_TRUE(has("tap0", "fd00:9::2"));
  // Partitioned means that no IPv4 entry follows an IPv6 one; the order within each family is left
  // open.
  EXPECT_TRUE(std::is_partitioned(all.begin(), all.end(),
                                  [](const InterfaceAddress& a) { return a.family == AF_INET; }));

  // The primary moves with the routes.
  ns_.mustIP({"route", "del", "default", "via", "10.7.0.1", "dev", "veth0", "metric", "10"});
  EXPECT_EQ(facts_->state().primaryInterface, "tap0");
  ns_.mustIP({"route", "del", "default", "via", "10.9.0.1", "dev", "tap0", "metric", "20"});
  // With no default route left the primary is an empty string.
  EXPECT_EQ(facts_->state().primaryInterface, "");
}

TEST_F(NetworkFactsInNamespace, WatchReportsChangedKeysOnTheMainQueue) {
  ns_.mustIP({"tuntap", "add", "dev", "tap1", "mode", "tap"});
  ns_.mustIP({"link", "set", "tap1", "up"});

  std::vector<std::string> seen;
  // Starts true and is only ever combined with and, so a single delivery on another queue makes it
  // false for good.
  bool onMain = true;
  // The callback writes to seen and onMain by reference. Both are declared before the watch and so
  // outlive it.
  auto watch = facts_->watch(NetworkFacts::kWatchInterfaceList | NetworkFacts::kWatchAddresses |
                                 NetworkFacts::kWatchPrimary,
                             [&](const std::vector<std::string>& keys) {
                               onMain = onMain && dispatch::Queue::currentLabel() ==
                                                      dispatch::Queue::main()->label();
                               seen.insert(seen.end(), keys.begin(), keys.end());
                             });
  auto saw = [&](const std::string& key) {
    return std::find(seen.begin(), seen.end(), key) != seen.end();
  };

  ns_.mustIP({"addr", "add", "10.6.0.2/24", "dev", "tap1"});
  EXPECT_TRUE(runMainUntil([&] { return saw(networkInterfaceIPv4Key("tap1")); }));
  ns_.mustIP({"route", "add", "default", "via", "10.6.0.1", "dev", "tap1"});
  EXPECT_TRUE(runMainUntil([&] { return saw(kNetworkGlobalIPv4Key); }));
  ns_.mustIP({"tuntap", "add", "dev", "tap2", "mode", "tap"});
  EXPECT_TRUE(runMainUntil([&] { return saw(kNetworkInterfacesKey); }));
  EXPECT_TRUE(onMain);

  // Nothing after cancel.
  watch->cancel();
  // Keys delivered before the cancel are dropped, so whatever is found below must have arrived
  // after it.
  seen.clear();
  ns_.mustIP({"addr", "add", "10.5.0.2/24", "dev", "tap1"});
  dispatch::Queue::main()->async([] {});
  // An empty list proves something only if the main loop had a chance to deliver, so it runs for
  // 100 ms after the address change.
  dispatch::RunLoop::main().runUntil(
      dispatch::dispatchTime(dispatch::DISPATCH_TIME_NOW, std::chrono::milliseconds(100)));
  EXPECT_TRUE(seen.empty());
}

TEST(NetworkFacts, ReadsTheProcessNamespace) {
  // Whatever the machine has, loopback is never listed and the call does not fail.
  const NetworkState s = NetworkFacts::current()->state();
  // Passes on an empty list too, as on a machine with nothing but loopback.
  for (const auto& i : s.interfaces) EXPECT_NE(i.name, "lo");
  const auto all = NetworkFacts::current()->interfaceAddresses();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [](const InterfaceAddress& a) { return a.name == "lo"; }));
}

TEST(NetworkFacts, ANamespaceThatCannotBeOpenedThrows) {
  EXPECT_THROW(NetworkFacts::forNamespace("/nonexistent/ns/net"), std::system_error);
}

}  // namespace
}  // namespace platform::sys

namespace platform::sys {
namespace {

TEST_F(NetworkFactsInNamespace, TheKernelWifiClientFindsNoRadioInAFreshNamespace) {
  // Radios belong to the first namespace; with or without a wireless driver the answer is none.
  auto kernel = makeNl80211WifiClient(
      [facts = facts_] { return facts->openSocket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC); });
  EXPECT_TRUE(kernel->interfaceNames().empty());
  // lo does exist in the namespace, so the empty answer means that it is no radio, not that the
  // name is unknown.
  EXPECT_FALSE(kernel->interfaceWithName("lo"));
}

}  // namespace
}  // namespace platform::sys
