#pragma once

#include <cstdint>

// An IPv4 range: a base address and a mask, both unsigned 32-bit values in host byte order.
class OVNIPAddressSpace {
 public:
  OVNIPAddressSpace(std::uint32_t ip, std::uint32_t mask) : ip_(ip), mask_(mask) {}

  std::uint32_t ip() const { return ip_; }
  std::uint32_t mask() const { return mask_; }

  // True when address lies in this range.
  bool ipInRange(std::uint32_t address) const { return ipInRange(ip_, mask_, address); }

  // True when ((base XOR address) AND mask) is 0: mask 0 admits every address.
  static bool ipInRange(std::uint32_t base, std::uint32_t mask, std::uint32_t address) {
    return ((base ^ address) & mask) == 0;
  }

 private:
  std::uint32_t ip_;
  std::uint32_t mask_;
};
