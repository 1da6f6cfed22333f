/*
 * Asks the system resolver for a host's IPv4 addresses and returns the first one that converts to
 * text.
 */
#include "platform/sys/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform::sys {

std::optional<std::string> lookupIPv4Address(const std::string& host) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  // Holds its own copy of the text, so the resolver's list can be freed before returning.
  std::optional<std::string> out;
  for (const addrinfo* a = result; a != nullptr && !out; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) out = buf;
  }
  ::freeaddrinfo(result);
  return out;
}

}  // namespace platform::sys
