#pragma once

// Small tests and conversions on texts that every component uses: nil and blank tests, the
// boolean words of configuration values, hexadecimal digests, character-class tests, IPv4 tests,
// the server-name filter and a JSON parse. Texts are UTF-8; where a length counts characters it
// counts UTF-16 code units, as the platform's string type does. Nothing here keeps state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace NSString {

// Nil-safe helpers. A plain std::string converts to the optional argument.

// True for nil or a text of length 0.
bool isNilOrEmpty(const std::optional<std::string>& string);
// True for a non-nil text of length above 0; white space counts as content.
bool hasContent(const std::optional<std::string>& string);
// True for nil, the empty text, or a text of white space and line breaks only.
bool isNilOrWhiteSpace(const std::optional<std::string>& string);
// True when the text is a boolean word meaning yes: "true", "YES", "on" or "1", in any case.
bool boolValueFor(const std::optional<std::string>& string);
// The text itself, or the empty text for nil.
std::string valueOrEmptyString(const std::optional<std::string>& string);
// A 32-digit hexadecimal text regrouped 8-4-4-4-12 with "-"; nil for any other input.
std::optional<std::string> formatToUuidWithMD5String(const std::optional<std::string>& string);

// Texts.

// The path without a leading "/System/Volumes/Data" (a textual prefix, case-sensitive).
std::string stringByAbbreviatingUserDataFirmlinkInPath(std::string_view string);
// The decimal digits ("0"-"9") at the start of the text, after white space and line breaks,
// as an unsigned 64-bit number; 0 when no digit starts the text. A run past the 64-bit range
// gives the largest 64-bit value.
unsigned long long unsignedLongLongValue(std::string_view string);
// False for a blank text; else true when every character is a decimal digit of any script.
bool isDecimalDigits(std::string_view string);
// False for a blank text; else true when every character is one of "0123456789ABCDEFabcdef".
bool isHexadecimalCharacters(std::string_view string);
// True when every character is a letter, a mark or a number; the empty text passes.
bool isAlphaNumeric(std::string_view string);
// True when the whole text is one of "true", "false", "YES", "NO", "on", "off", "1", "0",
// ignoring case (no trimming).
bool isBoolean(std::string_view string);
// True when both texts are equal ignoring case; false when the other text is nil.
bool isCaseInsensitiveEqualToString(std::string_view string,
                                    const std::optional<std::string>& other);
// True for exactly 32 hexadecimal characters.
bool isMD5String(std::string_view string);
// True when the text starts (ends) with a non-empty prefix (suffix), ignoring case.
bool hasPrefixCaseInsensitiveSearch(std::string_view string, std::string_view prefix);
bool hasSuffixCaseInsensitiveSearch(std::string_view string, std::string_view suffix);
// Lower-case hexadecimal MD5 of the UTF-8 bytes up to the first zero byte.
std::string md5(std::string_view string);
// Lower-case hexadecimal SHA-256 of all UTF-8 bytes.
std::string sha256Hash(std::string_view string);
// Lower-case hexadecimal SHA-256 of the salt followed by the UTF-8 bytes of the lower-cased
// text, up to its first zero byte.
std::string sha256HashWithSalt(std::string_view string, const void* salt, std::size_t saltLength);
// The 64-bit rolling value (seed 1125899906842597, times 31 plus each UTF-16 code unit).
std::uint64_t orvaneThreatId(std::string_view string);
// The text with its user-perceived characters in reverse order; a base letter keeps its marks.
std::string reverse(std::string_view string);
// True when inet_aton accepts the text (also its shorthand forms such as "10.1").
bool isValidIP4Address(std::string_view string);
// True for a valid IPv4 address in 10/8, 127/8, 172.16/12 or 192.168/16.
bool isPrivateIP4Address(std::string_view string);
// True for a server name below one of the maker's service domains (kAllowedServerSuffixes).
bool isAllowedServer(std::string_view string);
// The UTF-8 text parsed as JSON with default options: the top-level dictionary or array, or nil
// with the parse error in `error` when one is given.
std::optional<platform::foundation::Value> JSONStringToDictionary(
    std::string_view string, platform::foundation::Error* error = nullptr);

// The domain suffixes that isAllowedServer accepts, tested in this order: the main domain under
// three top-level domains, the update domain under the same three, the cloud-lookup domain.
inline constexpr std::array<std::string_view, 7> kAllowedServerSuffixes = {
    ".orvane.com",        ".orvane.net",        ".orvane.org",       ".orvane-update.com",
    ".orvane-update.net", ".orvane-update.org", ".orvane-cloud.com",
};

}  // namespace NSString
