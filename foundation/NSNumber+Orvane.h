#pragma once

// Extensions of numbers: boolean constants, a boolean from configuration text, a zero default,
// a hexadecimal parse and a binary text.

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace NSNumber {

using Value = platform::foundation::Value;

Value booleanTrue();
Value booleanFalse();
// A boolean number: true when the text is "true", "YES", "on" or "1" in any case; false for a
// blank or any other text.
Value booleanForStringValue(const std::optional<std::string>& string);
// The number itself, or the integer 0 for nil (or the null object).
Value valueOrZeroNumber(const std::optional<Value>& number);
// The text scanned as an unsigned 32-bit hexadecimal value: leading white space skipped, an
// optional "0x" / "0X", digits up to the first other character. A value past 32 bits gives
// the largest 32-bit value; no digit gives the integer 0.
Value convertHexStringToNumber(std::string_view string);
// The binary digits of the value taken as an unsigned 64-bit integer, without leading zeros;
// "" for 0.
std::string binaryString(const Value& number);

}  // namespace NSNumber
