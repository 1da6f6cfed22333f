#pragma once
// Lower-case hex and single-line Base64 of byte strings.

#include <string>
#include <string_view>

namespace crypto {

std::string hex(std::string_view bytes);
// Either case accepted; an odd length or a character that is not a hex digit throws
// crypto_exception "Illegal hex string".
std::string hex2bin(std::string_view text);

// Standard alphabet with "=" padding, on one line without any line break.
std::string base64_encode(std::string_view bytes);
// Ignores every character outside the alphabet (line breaks, blanks); malformed input yields
// what could be decoded before the fault.
std::string base64_decode(std::string_view text);
bool is_base_64_character(char c);

}  // namespace crypto
