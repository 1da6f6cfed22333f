/*
 * Reduces the raw element bytes of a Wi-Fi network to one security value in two steps.
 * parseWifiElements walks the id, length and body records and keeps the first SSID, RSN and WPA
 * element, handing the bodies of the last two to akmSuites for their key management lists.
 * wifiSecurity then works on those lists alone and never goes back to the bytes.
 */
#include "platform/sys/WifiElements.h"

#include <algorithm>
#include <cstddef>

namespace platform::sys {
namespace {

constexpr std::uint8_t kSsidElement = 0;
constexpr std::uint8_t kRsnElement = 48;
constexpr std::uint8_t kVendorElement = 221;
constexpr std::uint32_t kRsnOui = 0x000FAC;
constexpr std::uint32_t kWpaOui = 0x0050F2;

// Suite 00-0F-AC type 2 becomes 0x000FAC02, so one integer comparison covers both vendor and type.
constexpr std::uint32_t suite(std::uint32_t oui, std::uint8_t type) { return oui << 8 | type; }

// Reads the suite lists of an RSN element body (from the group cipher on) or of a WPA element
// body (after its OUI and type): version, group cipher, pairwise ciphers, AKM suites. A body cut
// short keeps what it had; a missing AKM list means the standard's default, 802.1X.
std::vector<std::uint32_t> akmSuites(std::span<const std::uint8_t> body, std::uint32_t oui) {
  std::size_t at = 2 + 4;  // version, group cipher
  if (body.size() < at + 2) return {suite(oui, 1)};
  const std::size_t pairwise = body[at] | body[at + 1] << 8;
  at += 2;
  // Dividing what is left avoids multiplying an untrusted count. A count larger than the body can
  // hold yields no suites, not the 802.1X default.
  if (pairwise > (body.size() - at) / 4) return {};
  at += pairwise * 4;
  if (body.size() < at + 2) return {suite(oui, 1)};
  const std::size_t count = body[at] | body[at + 1] << 8;
  at += 2;
  std::vector<std::uint32_t> out;
  // Both limits are needed: a count of 65535 in a body with room for two suites yields two.
  for (std::size_t i = 0; i < count && at + 4 <= body.size(); ++i, at += 4) {
    const std::uint32_t o = std::uint32_t(body[at]) << 16 | body[at + 1] << 8 | body[at + 2];
    out.push_back(suite(o, body[at + 3]));
  }
  return out;
}

bool any(const std::vector<std::uint32_t>& suites, std::initializer_list<std::uint32_t> wanted) {
  return std::any_of(suites.begin(), suites.end(), [&](std::uint32_t s) {
    return std::find(wanted.begin(), wanted.end(), s) != wanted.end();
  });
}

}  // namespace

WifiElements parseWifiElements(std::span<const std::uint8_t> bytes) {
  WifiElements out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const std::uint8_t id = bytes[at];
    const std::size_t len = bytes[at + 1];
    at += 2;
    // The loop condition keeps at within the buffer, so the subtraction cannot wrap. An overlong
    // element ends the walk, and the elements already read are kept.
    if (len > bytes.size() - at) break;
    const std::span<const std::uint8_t> body = bytes.subspan(at, len);
    at += len;
    if (id == kSsidElement && !out.ssid) {
      out.ssid = std::string(body.begin(), body.end());
    } else if (id == kRsnElement && !out.rsn) {
      out.rsn = true;
      out.rsnAkms = akmSuites(body, kRsnOui);
    } else if (id == kVendorElement && !out.wpa && body.size() >= 4 && body[0] == 0x00 &&
               body[1] == 0x50 && body[2] == 0xF2 && body[3] == 0x01) {
      out.wpa = true;
      // Dropping the OUI and type leaves the version first, the layout akmSuites expects.
      out.wpaAkms = akmSuites(body.subspan(4), kWpaOui);
    }
  }
  return out;
}

WifiSecurity wifiSecurity(const WifiElements& e, bool privacy) {
  const std::initializer_list<std::uint32_t> sae = {suite(kRsnOui, 8), suite(kRsnOui, 9)};
  const std::initializer_list<std::uint32_t> rsnDot1x = {suite(kRsnOui, 1),  suite(kRsnOui, 3),
                                                         suite(kRsnOui, 5),  suite(kRsnOui, 11),
                                                         suite(kRsnOui, 12), suite(kRsnOui, 13)};
  const std::initializer_list<std::uint32_t> rsnPsk = {suite(kRsnOui, 2), suite(kRsnOui, 4),
                                                       suite(kRsnOui, 6)};
  // SAE is tested first, so a network offering both PSK and SAE is reported as WPA3Personal.
  if (e.rsn && any(e.rsnAkms, sae)) return WifiSecurity::WPA3Personal;
  const bool rsn1x = e.rsn && any(e.rsnAkms, rsnDot1x);
  const bool wpa1x = e.wpa && any(e.wpaAkms, {suite(kWpaOui, 1)});
  if (rsn1x && wpa1x) return WifiSecurity::WPAEnterpriseMixed;
  if (rsn1x) return WifiSecurity::WPA2Enterprise;
  if (wpa1x) return WifiSecurity::WPAEnterprise;
  const bool rsnPskOn = e.rsn && any(e.rsnAkms, rsnPsk);
  const bool wpaPsk = e.wpa && any(e.wpaAkms, {suite(kWpaOui, 2)});
  if (rsnPskOn && wpaPsk) return WifiSecurity::WPAPersonalMixed;
  if (rsnPskOn) return WifiSecurity::WPA2Personal;
  if (wpaPsk) return WifiSecurity::WPAPersonal;
  return privacy ? WifiSecurity::WEP : WifiSecurity::None;
}

}  // namespace platform::sys
