/*
 * Converts KB, MB and GB counts to bytes through one multiplication that checks for overflow.
 */
#include "foundation/OrvaneKit/SizeConversion.h"

#include <string>

namespace OrvaneKit {

namespace {

std::int64_t multiply(std::int64_t count, std::int64_t unit, const char* unitName) {
  std::int64_t bytes = 0;
  // The builtin returns true when the exact product does not fit. For GB the largest accepted
  // count is 8589934591, because 2^33 times 2^30 is 2^63, one past the maximum.
  if (__builtin_mul_overflow(count, unit, &bytes))
    throw SizeOverflowError(std::to_string(count) + " " + unitName +
                            " do not fit a 64-bit byte count");
  return bytes;
}

}  // namespace

std::int64_t convertKBtoBytes(std::int64_t numberOfKB) {
  return multiply(numberOfKB, std::int64_t{1} << 10, "KB");
}

std::int64_t convertMBtoBytes(std::int64_t numberOfMB) {
  return multiply(numberOfMB, std::int64_t{1} << 20, "MB");
}

std::int64_t convertGBtoBytes(std::int64_t numberOfGB) {
  return multiply(numberOfGB, std::int64_t{1} << 30, "GB");
}

}  // namespace OrvaneKit
