#pragma once

// The information elements of an 802.11 beacon or probe response, as nl80211 hands them over
// (NL80211_BSS_INFORMATION_ELEMENTS): the network name and the RSN and WPA elements, and the
// security value the platform gives a network from them. The bytes come from the radio, so the
// parser trusts no length (fuzz/WifiElements.cpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::sys {

// The platform's Wi-Fi security values.
enum class WifiSecurity : int {
  None = 0,
  WEP = 1,
  WPAPersonal = 2,
  WPAPersonalMixed = 3,
  WPA2Personal = 4,
  Personal = 5,
  DynamicWEP = 6,
  WPAEnterprise = 7,
  WPAEnterpriseMixed = 8,
  WPA2Enterprise = 9,
  Enterprise = 10,
  WPA3Personal = 11,
  WPA3Enterprise = 12,
  WPA3Transition = 13,
  Unknown = 0x7fffffff,
};

struct WifiElements {
  std::optional<std::string> ssid;  // element 0, as bytes
  bool rsn = false;                 // element 48
  bool wpa = false;                 // vendor element 00-50-F2 type 1
  // Authentication and key management suites, as (OUI << 8 | type).
  std::vector<std::uint32_t> rsnAkms;
  std::vector<std::uint32_t> wpaAkms;
};

WifiElements parseWifiElements(std::span<const std::uint8_t> bytes);

// SAE in the RSN element: WPA3Personal; else 802.1X in RSN, WPA or both: WPA2Enterprise,
// WPAEnterprise, WPAEnterpriseMixed; else PSK likewise: WPA2Personal, WPAPersonal,
// WPAPersonalMixed; else the privacy bit of the capabilities: WEP; else None.
WifiSecurity wifiSecurity(const WifiElements& elements, bool privacy);

}  // namespace platform::sys
