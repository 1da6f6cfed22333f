#pragma once

// The system's host lookup.

#include <optional>
#include <string>

namespace platform::sys {

// The first IPv4 address of `host` in dotted form (one blocking lookup, no limit of its own);
// nullopt when it does not resolve.
std::optional<std::string> lookupIPv4Address(const std::string& host);

}  // namespace platform::sys
