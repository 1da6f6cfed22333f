/*
 * Turns text into boolean and 32-bit numbers, puts zero in place of an absent number and writes a
 * value in binary, with unusable text giving false or 0 instead of an error.
 */
#include "foundation/NSNumber+Orvane.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

#include "foundation/NSString+Orvane.h"

namespace NSNumber {

namespace {
// One above the largest 32-bit value. A total capped here, times 16 plus a digit, still fits in 64
// bits.
constexpr std::uint64_t kPast32Bits = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
}  // namespace

Value booleanTrue() { return Value(true); }

Value booleanFalse() { return Value(false); }

Value booleanForStringValue(const std::optional<std::string>& string) {
  if (NSString::isNilOrWhiteSpace(string)) return booleanFalse();
  return Value(NSString::boolValueFor(string));
}

Value valueOrZeroNumber(const std::optional<Value>& number) {
  if (!number || number->isNull()) return Value(0);
  return *number;
}

// "0x1F" loses its prefix, then goes 1, 1 * 16 + 15 = 31. "0xFG" stops at the G with 15, and "0x"
// alone has no digit.
Value convertHexStringToNumber(std::string_view string) {
  std::size_t i = 0;
  while (i < string.size() && std::isspace(static_cast<unsigned char>(string[i]))) ++i;
  if (string.substr(i, 2) == "0x" || string.substr(i, 2) == "0X") i += 2;
  std::uint64_t value = 0;
  bool digits = false;
  for (; i < string.size() && std::isxdigit(static_cast<unsigned char>(string[i])); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(string[i])));
    const unsigned digit = static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    // Past 32 bits the value stays saturated; capping here keeps the product from overflowing.
    value = std::min<std::uint64_t>(value * 16 + digit, kPast32Bits);
    digits = true;
  }
  if (!digits) return Value(0);
  return Value(static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max())));
}

std::string binaryString(const Value& number) {
  std::uint64_t value = 0;
  // A negative number keeps its two's-complement bits, so -1 gives 64 ones; 5 gives "101".
  if (const auto signedValue = number.asInt64()) {
    value = static_cast<std::uint64_t>(*signedValue);
  } else {
    value = number.unsignedIntegerValue();
  }
  std::string out;
  for (; value != 0; value >>= 1) out.insert(out.begin(), (value & 1) ? '1' : '0');
  return out;
}

}  // namespace NSNumber
