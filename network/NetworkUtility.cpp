/*
 * Classifies IPv4 texts by turning them into a 32-bit number and testing it against base and mask
 * pairs, and domain names by comparing lowercased text. The IPv4 tests parse their argument as it
 * stands, so a caller holding a URL has to pass it through extractHost first;
 * isLocalOrOrvaneDomain does that itself.
 */
#include "network/NetworkUtility.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "foundation/OVNIPAddressSpace.h"
#include "platform/foundation/URL.h"

namespace {

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  const std::string copy(text);  // inet_aton wants a terminated text
  in_addr address{};
  if (inet_aton(copy.c_str(), &address) == 0) return std::nullopt;
  // inet_aton stores the address in network byte order, while ipv4() builds its numbers in host
  // order; without the swap the masks would cover the wrong bytes on a little-endian machine.
  return ntohl(address.s_addr);
}

bool inRange(std::string_view text, const OVNIPAddressSpace& range) {
  const auto address = parseIPv4(text);
  return address && range.ipInRange(*address);
}

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

const std::vector<OVNIPAddressSpace>& privateRanges() {
  static const std::vector<OVNIPAddressSpace>& ranges = *new std::vector<OVNIPAddressSpace>{
      {ipv4(10, 0, 0, 0), ipv4(255, 0, 0, 0)},
      {ipv4(172, 16, 0, 0), ipv4(255, 240, 0, 0)},
      {ipv4(192, 168, 0, 0), ipv4(255, 255, 0, 0)},
  };
  return ranges;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first: the subtraction is unsigned and would wrap for a text shorter
  // than the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view NetworkUtility::makerDomain() { return ORV_MAKER_DOMAIN; }
std::string_view NetworkUtility::cloudLookupDomain() { return ORV_CLOUD_LOOKUP_DOMAIN; }

std::string NetworkUtility::extractHost(std::string_view text) {
  std::string candidate(text);
  if (candidate.find("//") == std::string::npos) candidate = "testScheme://" + candidate;
  const auto url = platform::foundation::URL::URLWithString(candidate);
  if (!url || url->scheme().empty() || !url->host() || url->host()->empty()) return {};
  return *url->host();
}

bool NetworkUtility::isLoopbackIPv4(std::string_view text) {
  return inRange(text, {ipv4(127, 0, 0, 0), ipv4(255, 0, 0, 0)});
}

bool NetworkUtility::isPrivateIPv4(std::string_view text) {
  const auto address = parseIPv4(text);
  if (!address) return false;
  const auto& ranges = privateRanges();
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const OVNIPAddressSpace& r) { return r.ipInRange(*address); });
}

bool NetworkUtility::isLoopbackOrPrivateIPv4(std::string_view text) {
  return isLoopbackIPv4(text) || isPrivateIPv4(text);
}

bool NetworkUtility::isLinkLocalIPv4(std::string_view text) {
  return inRange(text, {ipv4(169, 254, 0, 0), ipv4(255, 255, 0, 0)});
}

bool NetworkUtility::isCGNIPv4(std::string_view text) {
  return inRange(text, {ipv4(100, 64, 0, 0), ipv4(255, 192, 0, 0)});
}

bool NetworkUtility::isLocalOrOrvaneDomain(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  const std::string host = lowered(extractHost(*text));
  if (host.find('.') == std::string::npos) return true;
  // The host is in lowercase here, so a configured domain can match only if it is written in
  // lowercase too.
  if (host == makerDomain() || host == cloudLookupDomain()) return true;
  // The leading dot ties the match to a whole label: "printer.local" passes, "printer.notlocal"
  // does not.
  const std::array<std::string, 4> suffixes = {".local", ".localhost", ".localdomain",
                                               "." + std::string(cloudLookupDomain())};
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& s) { return endsWith(host, s); });
}
