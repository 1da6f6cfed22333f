#pragma once

// Socket addresses as numeric texts, and the tests that decide whether a host, URL or IPv4
// address falls under a configured network entry: an exact host name, a base domain, or an IPv4
// range written as an address with an optional "/prefix". The configured entry is the first
// argument, the candidate the second.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"

namespace NSString {

// The numeric text of the peer address of a connected socket; nil for descriptor 0 or when the
// peer address cannot be read.
std::optional<std::string> addressStringForSocketHandle(int socket);

// The numeric text of the address in socket-address data: nil for nil data or data too short
// for its family; "(null)" for a family other than IPv4 and IPv6. Both layouts are read: the
// one with a length byte and the family in byte 1 (2 IPv4, 30 IPv6) and this system's own
// (a 16-bit family first, 2 IPv4, 10 IPv6); the address is at bytes 4-7 (IPv4) or 8-23 (IPv6).
std::optional<std::string> addressStringForConnectionAddressData(
    const std::optional<platform::foundation::Data>& data);

// Parses an address range "a.b.c.d[/n]" (the address as inet_aton reads it). The address bytes
// (network order) and the prefix length go to the out-parameters that are given. The prefix is
// 32 without "/" or after an empty one, else the leading decimal number of the text after "/"
// (0 when there is none). False for more than one "/", an address inet_aton refuses, or a prefix
// length outside 0 to 32.
bool componentsForIPv4Range(std::string_view range, platform::foundation::Data* address,
                            std::uint32_t* prefixLength);

// True when entry equals, ignoring case, the host of candidate read as a URL, or the whole
// candidate when it has no host.
bool isEqualToHostName(std::string_view entry, std::string_view candidate);
// True when the labels of entry equal the last labels of the candidate's host (case-sensitive).
bool isBaseDomainForHost(std::string_view entry, std::string_view candidate);
// True when address (IPv4) lies in range.
bool isInSubnetRange(std::string_view address, std::string_view range);
// isEqualToHostName, else isBaseDomainForHost, else candidate inside the range entry.
bool isNetworkEquivalentTo(std::string_view entry, std::string_view candidate);
// The same as isPrivateIP4Address.
bool isPrivateIPv4Address(std::string_view string);

}  // namespace NSString
