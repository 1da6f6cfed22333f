// The Wi-Fi information-element parser on any bytes (they come from the radio), and the security
// value it leads to, which must be one of the values the platform defines.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/sys/WifiElements.h"

using platform::sys::WifiSecurity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto elements = platform::sys::parseWifiElements(std::span<const std::uint8_t>(data, size));
  const bool privacy = size > 0 && (data[0] & 1) != 0;
  const int value = static_cast<int>(platform::sys::wifiSecurity(elements, privacy));
  if (value < 0 || value > static_cast<int>(WifiSecurity::WPA3Transition)) __builtin_trap();
  if (elements.ssid && elements.ssid->size() > 255) __builtin_trap();
  return 0;
}
