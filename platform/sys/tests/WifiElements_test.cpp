/*
 * Checks the element parser and the choice of a security value on elements built byte by byte. The
 * helpers rsn and wpa make whole elements from a list of suite types, and operator+ joins them
 * into the byte string a scan would deliver. The table runs both steps together, and a later test
 * feeds the parser damaged input. The last test covers the Wi-Fi client that answers with facts
 * handed to it.
 */
#include "platform/sys/WifiElements.h"

#include <gtest/gtest.h>

#include "platform/sys/Wifi.h"

namespace platform::sys {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An RSN element with the given AKM suite types (OUI 00-0F-AC).
Bytes rsn(std::initializer_list<std::uint8_t> akms) {
  // Id, a length filled in at the end, version 1, the group cipher and one pairwise cipher. The
  // AKM count and list follow.
  Bytes b = {48, 0, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4};
  b.push_back(static_cast<std::uint8_t>(akms.size()));
  b.push_back(0);
  for (auto a : akms) b.insert(b.end(), {0x00, 0x0F, 0xAC, a});
  b.insert(b.end(), {0, 0});  // capabilities
  // The length leaves out the id and length bytes: one suite makes 22 bytes in all, so 20 is
  // stored.
  b[1] = static_cast<std::uint8_t>(b.size() - 2);
  return b;
}

// A WPA vendor element with the given AKM suite types (OUI 00-50-F2).
Bytes wpa(std::initializer_list<std::uint8_t> akms) {
  // The body opens with 00-50-F2 and type 1, the four bytes by which the parser tells WPA from
  // other vendor elements.
  Bytes b = {221, 0, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2};
  b.push_back(static_cast<std::uint8_t>(akms.size()));
  b.push_back(0);
  for (auto a : akms) b.insert(b.end(), {0x00, 0x50, 0xF2, a});
  b[1] = static_cast<std::uint8_t>(b.size() - 2);
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kSsid = {0, 4, 'H', 'o', 'm', 'e'};

TEST(WifiElements, SecurityValueFromTheElements) {
  struct Case {
    const char* what;
    Bytes elements;
    bool privacy;
    WifiSecurity expected;
  };
  // The element without an AKM list has a body of 6 bytes, version and group cipher only, so the
  // 802.1X default applies. The one cut short claims 40 bytes and has 2, so it is dropped and
  // nothing is left but the privacy bit.
  const Case cases[] = {
      {"open", kSsid, false, WifiSecurity::None},
      {"privacy bit only", kSsid, true, WifiSecurity::WEP},
      {"RSN PSK", kSsid + rsn({2}), true, WifiSecurity::WPA2Personal},
      {"RSN PSK-SHA256", rsn({6}), true, WifiSecurity::WPA2Personal},
      {"WPA PSK", wpa({2}), true, WifiSecurity::WPAPersonal},
      {"both PSK", rsn({2}) + wpa({2}), true, WifiSecurity::WPAPersonalMixed},
      {"RSN 802.1X", rsn({1}), true, WifiSecurity::WPA2Enterprise},
      {"WPA 802.1X", wpa({1}), true, WifiSecurity::WPAEnterprise},
      {"both 802.1X", wpa({1}) + rsn({1}), true, WifiSecurity::WPAEnterpriseMixed},
      {"SAE", rsn({8}), true, WifiSecurity::WPA3Personal},
      {"SAE with PSK", rsn({2, 8}), true, WifiSecurity::WPA3Personal},
      {"RSN without AKM list means 802.1X", Bytes{48, 6, 1, 0, 0x00, 0x0F, 0xAC, 4}, true,
       WifiSecurity::WPA2Enterprise},
      {"unknown AKM only", rsn({18}), true, WifiSecurity::WEP},
      {"element cut short", Bytes{48, 40, 1, 0}, false, WifiSecurity::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wifiSecurity(parseWifiElements(c.elements), c.privacy), c.expected) << c.what;
  }
}

TEST(WifiElements, ReadsTheNetworkNameAndStopsAtABadLength) {
  const WifiElements e = parseWifiElements(kSsid + rsn({2}));
  EXPECT_EQ(e.ssid, "Home");
  EXPECT_TRUE(e.rsn);
  EXPECT_FALSE(e.wpa);
  // Every prefix and every corrupted byte parses without reading past the end.
  const Bytes all = kSsid + rsn({2, 8}) + wpa({1, 2});
  // At n = 0 the loop in the parser never starts, and at n = 1 there is an id without a length.
  for (std::size_t n = 0; n <= all.size(); ++n) parseWifiElements({all.data(), n});
  for (std::size_t i = 0; i < all.size(); ++i) {
    Bytes copy = all;
    // All three elements together are 60 bytes long, so a length byte turned into 255 always
    // claims more than is left and ends the walk.
    copy[i] = 0xff;
    parseWifiElements(copy);
  }
}

TEST(WifiElements, HandedInFactsAreAnswered) {
  StaticWifiClient client;
  client.set("wlan0", WifiInterfaceFacts{"Home", "0a:0b:0c:0d:0e:0f", 4});
  EXPECT_EQ(client.interfaceNames(), std::set<std::string>{"wlan0"});
  ASSERT_TRUE(client.interfaceWithName("wlan0"));
  EXPECT_EQ(client.interfaceWithName("wlan0")->ssid, "Home");
  EXPECT_FALSE(client.interfaceWithName("eth0"));
  // Setting std::nullopt removes the interface, so its name disappears from the list too.
  client.set("wlan0", std::nullopt);
  EXPECT_TRUE(client.interfaceNames().empty());
}

}  // namespace
}  // namespace platform::sys
