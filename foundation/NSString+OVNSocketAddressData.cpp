/*
 * Renders socket addresses as numeric text and decides whether a host, URL or IPv4 address falls
 * under a configured entry. Addresses taken from a live socket or from raw bytes both end in
 * numericText. Name tests first reduce the candidate with hostOf, while range tests go through
 * parseIPv4 and componentsForIPv4Range. isNetworkEquivalentTo chains the three tests, and nothing
 * is kept between calls.
 */
#include "foundation/NSString+OVNSocketAddressData.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "foundation/NSString+Orvane.h"
#include "foundation/OVNIPAddressSpace.h"
#include "platform/foundation/URL.h"

namespace NSString {

namespace {

// Written out as numbers because this layout's IPv6 family differs from the system's own AF_INET6.
constexpr std::uint8_t kBSDFamilyIPv4 = 2;
constexpr std::uint8_t kBSDFamilyIPv6 = 30;
// The IPv4 address follows two bytes of family and two of port; the IPv6 address also has four
// bytes of flow information before it.
constexpr std::size_t kIPv4Offset = 4;
constexpr std::size_t kIPv6Offset = 8;

std::optional<std::string> numericText(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, address, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// inet_aton needs a terminated string, which a view does not promise, hence the copy. The result
// is in network byte order.
std::optional<in_addr> parseIPv4(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  if (inet_aton(copy.c_str(), &address) == 0) return std::nullopt;
  return address;
}

std::string hostOf(std::string_view candidate) {
  const auto url = platform::foundation::URL::URLWithString(candidate);
  if (url && url->host() && !url->host()->empty()) return *url->host();
  return std::string(candidate);
}

// The labels are views into text, so its storage must outlive them. Empty text gives one empty
// label, and "a.b." gives "a", "b" and "".
std::vector<std::string_view> labels(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// The size test must come first, because this form of std::equal reads b without checking its end.
// The casts are needed because tolower is undefined for negative char values.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The leading decimal number of the text, after blanks and an optional sign; nullopt when it
// cannot be a prefix length (negative or past 32).
std::optional<std::uint32_t> prefixLengthOf(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t value = 0;
  // Capping at 1000 stops a long digit run from wrapping round to a small, acceptable number:
  // "4294967304" stays at 1000 and is refused.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(text[i] - '0'), 1000);
  }
  // Zero is settled before the sign, so "-0" and text without leading digits both give 0 instead
  // of nullopt.
  if (value == 0) return 0;
  if (negative || value > 32) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The mask is in host byte order: prefix 20 shifts by 12 and gives 0xFFFFF000. The prefix must not
// exceed 32.
std::uint32_t maskOf(std::uint32_t prefixLength) {
  // A shift by 32 is undefined; prefix 0 is the empty mask.
  return prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
}

}  // namespace

std::optional<std::string> addressStringForSocketHandle(int socket) {
  if (socket == 0) return std::nullopt;
  // sockaddr_storage is large and aligned enough for either family, which the casts below depend
  // on.
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
  if (peer.ss_family == AF_INET) {
    return numericText(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
  }
  if (peer.ss_family == AF_INET6) {
    return numericText(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr);
  }
  return std::nullopt;
}

std::optional<std::string> addressStringForConnectionAddressData(
    const std::optional<platform::foundation::Data>& data) {
  if (!data || data->size() < 2) return std::nullopt;
  const auto& bytes = *data;
  int family = AF_UNSPEC;
  // Byte 1 tells the layouts apart. It holds the family after a length byte, but is zero when a
  // small 16-bit family is stored low byte first: 16, 2 means IPv4, and 10, 0 means IPv6.
  if (bytes[1] == kBSDFamilyIPv4)
    family = AF_INET;
  else if (bytes[1] == kBSDFamilyIPv6)
    family = AF_INET6;
  else if (bytes[1] == 0 && bytes[0] == AF_INET)
    family = AF_INET;
  else if (bytes[1] == 0 && bytes[0] == AF_INET6)
    family = AF_INET6;
  if (family == AF_INET) {
    if (bytes.size() < kIPv4Offset + 4) return std::nullopt;
    return numericText(AF_INET, bytes.data() + kIPv4Offset);
  }
  if (family == AF_INET6) {
    if (bytes.size() < kIPv6Offset + 16) return std::nullopt;
    return numericText(AF_INET6, bytes.data() + kIPv6Offset);
  }
  return "(null)";
}

bool componentsForIPv4Range(std::string_view range, platform::foundation::Data* address,
                            std::uint32_t* prefixLength) {
  const auto slash = range.find('/');
  if (slash != std::string_view::npos && range.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  const auto parsed = parseIPv4(range.substr(0, slash));
  if (!parsed) return false;
  std::uint32_t prefix = 32;
  if (slash != std::string_view::npos && slash + 1 < range.size()) {
    const auto leading = prefixLengthOf(range.substr(slash + 1));
    if (!leading) return false;
    prefix = *leading;
  }
  // The outputs are written only once the whole range has parsed, so a false result leaves both
  // untouched.
  if (address) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&parsed->s_addr);
    address->assign(b, b + 4);
  }
  if (prefixLength) *prefixLength = prefix;
  return true;
}

bool isEqualToHostName(std::string_view entry, std::string_view candidate) {
  return equalIgnoringCase(entry, hostOf(candidate));
}

bool isBaseDomainForHost(std::string_view entry, std::string_view candidate) {
  // Must stay a named local, since hostLabels holds views into it.
  const std::string host = hostOf(candidate);
  const auto hostLabels = labels(host);
  const auto entryLabels = labels(entry);
  // Without this test the iterator below would start before the first host label. Entry "b.com"
  // matches the last two labels of "a.b.com", but not "ab.com", because whole labels are compared.
  if (hostLabels.size() < entryLabels.size()) return false;
  return std::equal(entryLabels.begin(), entryLabels.end(),
                    hostLabels.end() - static_cast<std::ptrdiff_t>(entryLabels.size()));
}

bool isInSubnetRange(std::string_view address, std::string_view range) {
  const auto candidate = parseIPv4(address);
  platform::foundation::Data base;
  std::uint32_t prefix = 0;
  if (!candidate || !componentsForIPv4Range(range, &base, &prefix)) return false;
  std::uint32_t baseAddress = 0;
  std::memcpy(&baseAddress, base.data(), sizeof baseAddress);
  return OVNIPAddressSpace::ipInRange(ntohl(baseAddress), maskOf(prefix), ntohl(candidate->s_addr));
}

// The tests stop at the first match. isInSubnetRange takes the address first, so the arguments
// change places there.
bool isNetworkEquivalentTo(std::string_view entry, std::string_view candidate) {
  return isEqualToHostName(entry, candidate) || isBaseDomainForHost(entry, candidate) ||
         isInSubnetRange(candidate, entry);
}

bool isPrivateIPv4Address(std::string_view string) { return isPrivateIP4Address(string); }

}  // namespace NSString
