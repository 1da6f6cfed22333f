#pragma once

#include <cstdint>
#include <stdexcept>

namespace OrvaneKit {

// A size whose byte count does not fit a signed 64-bit integer.
class SizeOverflowError : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

// Byte counts of sizes in binary units (1 KB = 1024 bytes). Each throws SizeOverflowError when
// the product does not fit; it never wraps.
std::int64_t convertKBtoBytes(std::int64_t numberOfKB);
std::int64_t convertMBtoBytes(std::int64_t numberOfMB);
std::int64_t convertGBtoBytes(std::int64_t numberOfGB);

}  // namespace OrvaneKit
