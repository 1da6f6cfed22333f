/*
 * Turns texts that name message relays into a ranked list of servers. The texts are parsed into a
 * dictionary, each entry is given an https address and an IP looked up through the resolver, and
 * the servers are sorted by priority, then distance, then host name; those without a usable
 * address are dropped at the end. Distance is not geographic: it comes from how many leading bits
 * a server's IPv4 address shares with this machine's own, which the helper works out once when it
 * is constructed.
 */
#include "network/OVNRemoteServer.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "platform/foundation/URL.h"
#include "platform/sys/HostLookup.h"
#include "platform/sys/NetworkFacts.h"
#include "platform/sys/SystemInfo.h"

using platform::foundation::Value;

namespace {

const platform::log::Log& log() { return OrvaneLogger::helper(); }

// Leading white space, an optional sign and the decimal digits after it; 0 without digits.
// Saturates at the 64-bit range.
std::int64_t integerValue(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int d = s[i] - '0';
    // Tests before multiplying, so v never overflows. With v at 922337203685477580 a next digit of
    // 7 still fits and gives the 64-bit maximum, while 8 saturates.
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
      return negative ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
    }
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// Keeps empty parts: "a,,b" gives three, and an empty text gives one empty part, so the result has
// at least one element and callers may read parts[0].
std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Characters that may stand in a URL reference (RFC 3986), "%" included.
bool isURLReference(std::string_view s) {
  static constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return allowed.find(c) != std::string_view::npos; });
}

// The host of a URL reference; the whole text when it has none; nullopt when it is not one.
std::optional<std::string> hostOfLocation(const std::string& text) {
  // An empty text passes this test; ipAddressForLocation rejects blank input before it gets here.
  if (!isURLReference(text)) return std::nullopt;
  if (auto url = platform::foundation::URL::URLWithString(text)) {
    if (url->host()) return *url->host();
    return text;
  }
  // A relative reference ("cache.example.com", "relay:8443" is read with a scheme above).
  if (text.rfind("//", 0) == 0) return std::nullopt;
  return text;
}

}  // namespace

// OVNRemoteServer

bool OVNRemoteServer::isReachable() const {
  // Judged from the stored texts alone; no connection is tried. The unknown address stands for a
  // lookup that failed.
  if (NSString::isNilOrWhiteSpace(hostname_) || NSString::isNilOrWhiteSpace(ip_) ||
      ip_ == kOVNUnknownIPAddress) {
    log().error("'%{public}@' remote server is not reachable.", hostname_);
    return false;
  }
  return true;
}

// Lower values come first, and a later criterion counts only when the earlier ones are equal:
// priority 1 at distance 31 goes before priority 2 at distance 0. Returns 0 only when all three
// match.
int OVNRemoteServer::compareRemoteServer(const OVNRemoteServer& other) const {
  if (priority_ != other.priority_) {
    log().log("Sorted %{public}@, %{public}@ according to priority", hostname_, other.hostname_);
    return priority_ < other.priority_ ? -1 : 1;
  }
  if (distance_ != other.distance_) {
    log().log("Sorted %{public}@, %{public}@ according to distance", hostname_, other.hostname_);
    return distance_ < other.distance_ ? -1 : 1;
  }
  log().log("Sorted %{public}@, %{public}@ alphabetically", hostname_, other.hostname_);
  const int c = hostname_.compare(other.hostname_);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// OVNRemoteServerHelper

OVNRemoteServerHelper::OVNRemoteServerHelper(Resolver resolver,
                                             std::optional<std::string> ownAddress,
                                             std::string hostName)
    : resolver_(std::move(resolver)) {
  // The lookup uses resolver_, which the initializer list has already set. An address that cannot
  // be found becomes 32 zeros in binaryIPAddress.
  const std::string own = ownAddress ? *ownAddress : ipAddressForLocation(hostName);
  endpointIPBinary_ = binaryIPAddress(own);
}

const OVNRemoteServerHelper& OVNRemoteServerHelper::shared() {
  // Built once, on first use, and not destroyed. The own address is therefore a snapshot; a later
  // change of network does not alter the distances.
  static const OVNRemoteServerHelper& helper = *[] {
    // The host name maps to a loopback address on many systems (127.0.1.1), so the primary
    // interface's address is asked first.
    std::optional<std::string> own;
    try {
      const auto state = platform::sys::NetworkFacts::current()->state();
      for (const auto& i : state.interfaces) {
        if (i.name == state.primaryInterface && !i.ipv4.empty()) own = i.ipv4.front();
      }
    } catch (const std::exception&) {
      // Left to the host-name lookup.
    }
    return new OVNRemoteServerHelper(&platform::sys::lookupIPv4Address, own,
                                     platform::sys::hostName());
  }();
  return helper;
}

std::string OVNRemoteServerHelper::ipAddressForLocation(
    const std::optional<std::string>& location) const {
  if (NSString::isNilOrWhiteSpace(location)) {
    log().error("'%{public}@' is invalid hostname; assigning default IP",
                NSString::valueOrEmptyString(location));
    return kOVNUnknownIPAddress;
  }
  const std::optional<std::string> host = hostOfLocation(*location);
  if (NSString::isNilOrWhiteSpace(host)) {
    log().error("'%{public}@' is invalid url name; assigning default IP",
                NSString::valueOrEmptyString(host));
    return kOVNUnknownIPAddress;
  }
  const std::optional<std::string> address = resolver_ ? resolver_(*host) : std::nullopt;
  if (!address) {
    log().error("Unable to retrieve hostent structure for '%{public}@' url; assigning default IP",
                *host);
    return kOVNUnknownIPAddress;
  }
  log().log("IP Address for '%{public}@': '%{public}@'", *location, *address);
  return *address;
}

// Writes the low eight bits, highest first: 10 gives "00001010". Higher bits are ignored, so 300
// gives the text for 44, "00101100".
std::string OVNRemoteServerHelper::binaryStringFromOctet(std::int64_t octet) {
  std::string out(8, '0');
  for (int bit = 0; bit < 8; ++bit) {
    if ((octet >> (7 - bit)) & 1) out[static_cast<std::size_t>(bit)] = '1';
  }
  return out;
}

std::string OVNRemoteServerHelper::binaryIPAddress(const std::optional<std::string>& dotted) {
  if (NSString::isNilOrWhiteSpace(dotted) || *dotted == kOVNUnknownIPAddress) {
    return std::string(32, '0');
  }
  // The first four parts; a text of fewer parts reads the missing ones as 0.
  const std::vector<std::string> parts = split(*dotted, '.');
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    out += binaryStringFromOctet(i < parts.size() ? integerValue(parts[i]) : 0);
  }
  return out;
}

std::uint64_t OVNRemoteServerHelper::distanceForLocation(
    const std::optional<std::string>& dotted) const {
  if (NSString::isNilOrWhiteSpace(dotted) || *dotted == kOVNUnknownIPAddress) {
    return kOVNMaxLocationDistance;
  }
  const std::string b = binaryIPAddress(dotted);
  const std::string& e = endpointIPBinary_;
  const std::size_t n = e.size();
  std::size_t i = 0;
  while (i < n && i < b.size() && e[i] == b[i]) ++i;
  return i == n ? 0 : n - 1 - i;
}

// The list holds pointers, so the distances are set on the caller's own server objects and the
// returned list shares them.
OVNRemoteServers OVNRemoteServerHelper::addDistancesForLocations(
    const OVNRemoteServers& servers) const {
  if (servers.empty()) return {};
  if (servers.size() == 1) {
    servers[0]->setDistance(kOVNMinLocationDistance);
    return servers;
  }
  // With two different priorities the comparison is settled before distance is looked at, so none
  // is measured and both get the same value.
  if (servers.size() == 2 && servers[0]->priority() != servers[1]->priority()) {
    servers[0]->setDistance(kOVNMaxLocationDistance);
    servers[1]->setDistance(kOVNMaxLocationDistance);
    return servers;
  }
  for (const auto& s : servers) s->setDistance(distanceForLocation(s->ip()));
  return servers;
}

OVNRemoteServers OVNRemoteServerHelper::sortRemoteServerLocations(
    const OVNRemoteServers& servers) const {
  OVNRemoteServers sorted = addDistancesForLocations(servers);
  // Stable, so servers that compare equal keep their incoming order. The distances must be set
  // before this, as the comparison reads them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a->compareRemoteServer(*b) < 0; });
  return sorted;
}

std::optional<std::string> OVNRemoteServerHelper::obtainRemoteServerHostname(
    const std::optional<std::string>& text) {
  if (!text || text->empty()) return text;
  const std::size_t colon = text->find(':');
  if (colon != std::string::npos && platform::foundation::URL::URLWithString(*text)) {
    const std::string scheme = text->substr(0, colon);
    if (scheme == "http" || scheme == "https") return text;
  }
  return "https://" + *text;
}

// OVNMessageRelayHelper

OVNMessageRelayHelper::Dictionary OVNMessageRelayHelper::parseMessageRelaysFromLocations(
    const std::vector<std::string>& locations) {
  Dictionary relays;
  for (const std::string& location : locations) {
    const std::vector<std::string> parts = split(location, ',');
    if (parts.size() != 1 && parts.size() != 3) {
      Value::Array list(parts.begin(), parts.end());
      log().error(
          "Could not create Message Relay. Error: Incorrect remote server details - "
          "%{public}@",
          Value(std::move(list)).description());
      continue;
    }
    const std::string& first = parts[0];
    const std::size_t firstColon = first.find(':');
    const std::size_t lastColon = first.rfind(':');
    const std::string address = first.substr(0, firstColon);
    const std::int64_t port =
        integerValue(lastColon == std::string::npos ? first : first.substr(lastColon + 1));
    std::uint64_t priority = 0;
    std::string key = location;
    if (parts.size() == 3) {
      priority = NSString::unsignedLongLongValue(parts[1]);
      key = parts[2];
    }
    relays.set(key, Value(Dictionary{{kOVNMessageRelayAddressKey, Value(address)},
                                     {kOVNMessageRelayPortKey, Value(port)},
                                     {kOVNMessageRelayPriorityKey, Value(priority)}}));
  }
  return relays;
}

OVNRemoteServers OVNMessageRelayHelper::remoteServers(const Dictionary& relays,
                                                      const OVNRemoteServerHelper& helper) {
  OVNRemoteServers servers;
  for (const auto& [key, value] : relays) {
    const std::uint64_t priority = value[kOVNMessageRelayPriorityKey].unsignedIntegerValue();
    const std::string* address = value[kOVNMessageRelayAddressKey].asString();
    const std::uint64_t port = value[kOVNMessageRelayPortKey].unsignedIntegerValue();
    // Drops entries that cannot name a server, such as the one an empty location leaves under an
    // empty key. It also has to come before the dereference below, which relies on a non-empty
    // text.
    if (key.empty() || address == nullptr || address->empty()) continue;
    const std::string hostname =
        *OVNRemoteServerHelper::obtainRemoteServerHostname(*address + ":" + std::to_string(port));
    // One lookup for each relay. A failed one does not drop the relay here; it carries the unknown
    // address until sortedMessageRelays filters it out.
    const std::string ip = helper.ipAddressForLocation(hostname);
    servers.push_back(OVNRemoteServer::initRemoteServerWithEndpointId(key, priority, hostname, ip,
                                                                      *address, port));
  }
  return servers;
}

OVNRemoteServers OVNMessageRelayHelper::sortedMessageRelays(const Dictionary& relays,
                                                            const OVNRemoteServerHelper& helper) {
  const OVNRemoteServers sorted = helper.sortRemoteServerLocations(remoteServers(relays, helper));
  OVNRemoteServers kept;
  for (const auto& s : sorted) {
    // Filtering follows the sort, so the kept servers stay in ranked order. An empty result is
    // possible and is only logged.
    if (!s->hostname().empty() && s->isReachable()) {
      kept.push_back(s);
    } else {
      log().log("'%{public}@' (%{public}@) is not reachable", s->hostname(), s->ip());
    }
  }
  if (kept.empty()) {
    log().log("There are no reachable message relay locations");
  } else {
    log().log("Message relay locations (sorted):");
    for (const auto& s : kept) {
      log().log("%{public}@: '%{public}@' (%{public}@)", s->endpointId(), s->hostname(), s->ip());
    }
  }
  return kept;
}
