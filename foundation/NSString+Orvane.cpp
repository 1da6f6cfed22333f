/*
 * Tests and converts UTF-8 text, working on plain bytes where ASCII is enough and through ICU
 * where Unicode matters. Character-class tests walk code points against frozen sets that are built
 * once and shared. Case-insensitive tests fold both sides before comparing them. The digests share
 * hexDigest, and the IPv4 tests share parseIP4. Unsuitable text gives false or nullopt, whereas a
 * failed ICU or digest setup throws.
 */
#include "foundation/NSString+Orvane.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/crypto/OpenSSL.h"
#include "platform/foundation/JSON.h"

namespace NSString {
namespace {

// A frozen ICU set built from a pattern; frozen sets are safe to read from any thread.
std::unique_ptr<const icu::UnicodeSet> frozenSet(const char* pattern) {
  // ICU calls do nothing when handed a status that already holds a failure, so it must start as
  // success.
  UErrorCode status = U_ZERO_ERROR;
  auto set = std::make_unique<icu::UnicodeSet>(icu::UnicodeString(pattern, -1, US_INV), status);
  if (U_FAILURE(status)) {
    throw std::logic_error(std::string("bad character set pattern: ") + u_errorName(status));
  }
  set->freeze();
  return set;
}

// The platform's white-space-and-line-break set: the separators Zs, Zl, Zp, the controls
// U+0009 to U+000D and U+0085.
const icu::UnicodeSet& whiteSpaceAndNewlines() {
  // Built on first use, which the language makes thread-safe, and never deleted, so the set stays
  // usable while other static objects are being destroyed.
  static const auto& set = *new auto(frozenSet("[\\p{Z}\\u0009-\\u000D\\u0085]"));
  return *set;
}

const icu::UnicodeSet& decimalDigits() {
  static const auto& set = *new auto(frozenSet("[\\p{Nd}]"));
  return *set;
}

// Wider than decimalDigits: \p{N} also takes in numbers that are not digits, such as "½", and
// \p{M} accepts combining marks.
const icu::UnicodeSet& alphaNumerics() {
  static const auto& set = *new auto(frozenSet("[\\p{L}\\p{M}\\p{N}]"));
  return *set;
}

// Calls `visit` with each code point of the UTF-8 text, a negative value for an ill-formed
// byte sequence. Stops early and returns false as soon as `visit` does.
template <typename Visit>
bool forEachCodePoint(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past the sequence it reads, even an ill-formed one, so the loop always
    // advances.
    U8_NEXT(bytes, i, length, c);
    if (!visit(c)) {
      return false;
    }
  }
  return true;
}

// True when every code point of the text is in the set (vacuously for the empty text);
// ill-formed UTF-8 is in no set.
bool allIn(std::string_view text, const icu::UnicodeSet& set) {
  return forEachCodePoint(text, [&](UChar32 c) { return c >= 0 && set.contains(c); });
}

// Empty text counts as blank because allIn is true for it. The digit, hexadecimal and boolean
// tests rely on this to refuse empty input.
bool isBlank(std::string_view text) { return allIn(text, whiteSpaceAndNewlines()); }

// Ill-formed bytes become U+FFFD instead of causing an error, so callers always get a usable
// string.
icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Full case folding can change the length: "ß" folds to "ss", so "straße" equals "STRASSE".
// Compare folded text only with folded text.
icu::UnicodeString folded(std::string_view text) {
  return unicode(text).foldCase(U_FOLD_CASE_DEFAULT);
}

std::string_view upToFirstZero(std::string_view text) { return text.substr(0, text.find('\0')); }

// Hex digest of the pieces, fed in order.
std::string hexDigest(const EVP_MD* algorithm, std::initializer_list<std::string_view> pieces) {
  // The digest covers the pieces as one run of bytes, so "ab" then "c" gives the same result as
  // "abc".
  platform::crypto::Digest digest(algorithm);
  if (!digest.ok()) throw std::runtime_error("cannot set up the digest");
  for (std::string_view piece : pieces) digest.update(piece);
  const auto bytes = digest.final();
  if (!bytes) throw std::runtime_error("the digest failed");
  return platform::crypto::hex(*bytes);
}

std::optional<in_addr> parseIP4(std::string_view text) {
  // A zero byte would end the C string early and let "1.2.3.4\0anything" pass.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string copy(text);
  in_addr address{};
  if (inet_aton(copy.c_str(), &address) == 0) {
    return std::nullopt;
  }
  return address;
}

// Code points above U+FFFF take two units, so a four-byte emoji counts as 2. An ill-formed
// sequence is negative here and counts as 1.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  forEachCodePoint(text, [&](UChar32 c) {
    units += (c > 0xffff) ? 2 : 1;
    return true;
  });
  return units;
}

constexpr std::string_view kUserDataFirmlink = "/System/Volumes/Data";
constexpr std::size_t kMaxServerNameLength = 1024;
constexpr std::uint64_t kThreatIdSeed = 1125899906842597ULL;

}  // namespace

bool isNilOrEmpty(const std::optional<std::string>& string) { return !string || string->empty(); }

bool hasContent(const std::optional<std::string>& string) { return !isNilOrEmpty(string); }

bool isNilOrWhiteSpace(const std::optional<std::string>& string) {
  return !string || isBlank(*string);
}

// Words meaning no, such as "off", pass isBoolean but match nothing in the loop, so they end in
// the same false as nil or unknown text.
bool boolValueFor(const std::optional<std::string>& string) {
  if (!string || !isBoolean(*string)) {
    return false;
  }
  for (std::string_view word : {"true", "YES", "on", "1"}) {
    if (isCaseInsensitiveEqualToString(*string, std::string(word))) {
      return true;
    }
  }
  return false;
}

std::string valueOrEmptyString(const std::optional<std::string>& string) {
  return string ? *string : std::string();
}

std::optional<std::string> formatToUuidWithMD5String(const std::optional<std::string>& string) {
  if (!string || !isMD5String(*string)) {
    return std::nullopt;
  }
  std::string uuid = *string;
  // Inserting from the back keeps the remaining positions valid; a dash put in at 8 first would
  // shift 12, 16 and 20 by one.
  for (std::size_t position : {20, 16, 12, 8}) {
    uuid.insert(position, 1, '-');
  }
  return uuid;
}

std::string stringByAbbreviatingUserDataFirmlinkInPath(std::string_view string) {
  // "/System/Volumes/Data/Users/a" becomes "/Users/a", and the prefix alone becomes the empty
  // text.
  if (string.starts_with(kUserDataFirmlink)) {
    string.remove_prefix(kUserDataFirmlink.size());
  }
  return std::string(string);
}

unsigned long long unsignedLongLongValue(std::string_view string) {
  // Skip leading white space and line breaks, as a scanner does.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(string.data());
  const auto length = static_cast<std::int32_t>(string.size());
  std::int32_t i = 0;
  while (i < length) {
    // Decoding moves next, not i, so the first character that is not white space is left for the
    // digit loop.
    std::int32_t next = i;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !whiteSpaceAndNewlines().contains(c)) {
      break;
    }
    i = next;
  }
  constexpr auto kMax = std::numeric_limits<unsigned long long>::max();
  unsigned long long value = 0;
  for (auto j = static_cast<std::size_t>(i); j < string.size(); ++j) {
    const char c = string[j];
    if (c < '0' || c > '9') {
      break;
    }
    const auto digit = static_cast<unsigned long long>(c - '0');
    // The limit is tested before multiplying, so nothing wraps. After 1844674407370955161 a digit
    // 5 still fits and gives exactly kMax, while a 6 saturates. Once at kMax, the value stays
    // there for the remaining digits.
    value = (value > (kMax - digit) / 10) ? kMax : value * 10 + digit;
  }
  return value;
}

bool isDecimalDigits(std::string_view string) {
  return !isBlank(string) && allIn(string, decimalDigits());
}

bool isHexadecimalCharacters(std::string_view string) {
  if (isBlank(string)) {
    return false;
  }
  // Testing bytes is enough, because no byte of a multi-byte UTF-8 character falls in these ASCII
  // ranges.
  return std::all_of(string.begin(), string.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool isAlphaNumeric(std::string_view string) { return allIn(string, alphaNumerics()); }

bool isBoolean(std::string_view string) {
  if (isBlank(string)) {
    return false;
  }
  const icu::UnicodeString text = folded(string);
  for (std::string_view word : {"true", "false", "YES", "NO", "on", "off", "1", "0"}) {
    if (text == folded(word)) {
      return true;
    }
  }
  return false;
}

bool isCaseInsensitiveEqualToString(std::string_view string,
                                    const std::optional<std::string>& other) {
  return other && folded(string) == folded(*other);
}

bool isMD5String(std::string_view string) {
  // Hexadecimal characters take one byte each, so once the first test has passed, the byte count
  // is the character count.
  return isHexadecimalCharacters(string) && string.size() == 32;
}

bool hasPrefixCaseInsensitiveSearch(std::string_view string, std::string_view prefix) {
  // The empty prefix is refused here because startsWith would accept it for any text.
  return !prefix.empty() && folded(string).startsWith(folded(prefix));
}

bool hasSuffixCaseInsensitiveSearch(std::string_view string, std::string_view suffix) {
  return !suffix.empty() && folded(string).endsWith(folded(suffix));
}

std::string md5(std::string_view string) { return hexDigest(EVP_md5(), {upToFirstZero(string)}); }

std::string sha256Hash(std::string_view string) { return hexDigest(EVP_sha256(), {string}); }

std::string sha256HashWithSalt(std::string_view string, const void* salt, std::size_t saltLength) {
  // A null salt with length 0 is allowed and leaves just the text to be hashed.
  if (salt == nullptr && saltLength != 0) {
    throw std::invalid_argument("sha256HashWithSalt: null salt with a non-zero length");
  }
  // The root locale keeps the digest the same on every machine; Turkish rules, for instance, would
  // lower "I" to a dotless letter. This is lower-casing, not the folding used for comparisons, and
  // swapping one for the other would change some digests.
  const std::string lowered = utf8(unicode(upToFirstZero(string)).toLower(icu::Locale::getRoot()));
  const std::string_view saltBytes(static_cast<const char*>(salt), salt ? saltLength : 0);
  return hexDigest(EVP_sha256(), {saltBytes, upToFirstZero(lowered)});
}

std::uint64_t orvaneThreatId(std::string_view string) {
  const icu::UnicodeString text = unicode(string);
  std::uint64_t value = kThreatIdSeed;
  for (std::int32_t i = 0; i < text.length(); ++i) {
    // Unsigned arithmetic wraps modulo 2^64 by definition, so long text is fine. Empty text
    // returns the seed, and "a" gives 1125899906842597 * 31 + 97 = 34902897112120604. A character
    // above U+FFFF adds two steps, one per surrogate.
    value = value * 31 + text.charAt(i);
  }
  return value;
}

std::string reverse(std::string_view string) {
  const icu::UnicodeString text = unicode(string);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("cannot break text into characters: ") +
                             u_errorName(status));
  }
  // The iterator refers to text without owning it, so text must stay alive and unchanged during
  // the loop.
  clusters->setText(text);
  icu::UnicodeString reversed;
  std::int32_t end = clusters->last();
  // Each pass appends the cluster between two neighbouring boundaries, last one first: for "ab" it
  // copies 1 to 2, then 0 to 1. For empty text previous() returns DONE at once and the result is
  // empty.
  for (std::int32_t start = clusters->previous(); start != icu::BreakIterator::DONE;
       end = start, start = clusters->previous()) {
    reversed.append(text, start, end - start);
  }
  return utf8(reversed);
}

bool isValidIP4Address(std::string_view string) { return parseIP4(string).has_value(); }

bool isPrivateIP4Address(std::string_view string) {
  const auto address = parseIP4(string);
  if (!address) {
    return false;
  }
  // In host order the first octet is the top byte, which the shifts and the mask below depend on.
  const std::uint32_t ip = ntohl(address->s_addr);
  const std::uint32_t first = ip >> 24;
  return first == 10 || first == 127 || (ip >> 16) == ((192u << 8) | 168u) ||
         (ip & 0xfff00000u) == 0xac100000u;
}

bool isAllowedServer(std::string_view string) {
  if (utf16Length(string) > kMaxServerNameLength) {
    return false;
  }
  // Characters such as ":" and "/" are refused, so a URL or a name with a port fails even when it
  // ends in an accepted suffix.
  const bool onlyNameCharacters = std::all_of(string.begin(), string.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  if (!onlyNameCharacters) {
    return false;
  }
  // Each suffix starts with a dot, so the bare domain does not match, nor does a longer name that
  // merely ends in the same letters. The comparison is case-sensitive.
  return std::any_of(kAllowedServerSuffixes.begin(), kAllowedServerSuffixes.end(),
                     [&](std::string_view suffix) { return string.ends_with(suffix); });
}

// A top-level array is returned as well, so a caller that needs a dictionary must check the kind
// of value.
std::optional<platform::foundation::Value> JSONStringToDictionary(
    std::string_view string, platform::foundation::Error* error) {
  return platform::foundation::JSONSerialization::JSONObjectWithString(
      string, platform::foundation::JSONSerialization::None, error);
}

}  // namespace NSString
