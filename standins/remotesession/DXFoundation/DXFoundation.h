#pragma once

// Stand-in of the sibling foundation framework: the identifier types its family shares.

#include <compare>
#include <cstdint>

// A device's identifier in the remote-support network.
struct __attribute__((visibility("default"))) DXPortlineID {
  std::uint64_t rawValue = 0;
  friend auto operator<=>(const DXPortlineID&, const DXPortlineID&) = default;
};

// A user account's identifier in the remote-support network.
struct __attribute__((visibility("default"))) DXAccountID {
  std::uint64_t rawValue = 0;
  friend auto operator<=>(const DXAccountID&, const DXAccountID&) = default;
};
