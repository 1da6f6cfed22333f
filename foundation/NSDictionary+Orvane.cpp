/*
 * Tests, reads and renders dictionaries without keeping state between calls. The single-line and
 * compact forms share one joining routine and differ in the separator alone, with nested
 * collections flattened in both. The indented form recurses level by level and hands nested lists
 * to its NSArray counterpart.
 */
#include "foundation/NSDictionary+Orvane.h"

#include <algorithm>

#include "foundation/NSArray+Orvane.h"
#include "platform/foundation/JSON.h"

namespace NSDictionary {

using platform::foundation::Value;

namespace {

// A negative count gives the empty text; converted to an unsigned size it would ask for an
// enormous string.
std::string blanks(std::int64_t count) { return std::string(count > 0 ? count : 0, ' '); }

// Length as the platform's string type counts it: UTF-16 code units.
std::int64_t characterLength(std::string_view text) {
  std::int64_t length = 0;
  // Read as unsigned: where plain char is signed, bytes from 0x80 up are negative and the 0xF0
  // test would fail. The bytes C3 A9 count 1, a four-byte sequence starting with F0 counts 2.
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++length;  // a lead or single byte starts a character
    if (c >= 0xF0) ++length;           // outside the BMP: a surrogate pair
  }
  return length;
}

// Recurses through singleLineDescription and joined until it reaches values that are not
// collections.
std::string flatValueText(const Value& value) {
  if (const auto* a = value.asArray()) return NSArray::singleLineDescription(*a);
  if (const auto* d = value.asDictionary()) return singleLineDescription(*d);
  return value.description();
}

std::string joined(const Dictionary& dictionary, std::string_view separator) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : dictionary) {
    if (!first) out += separator;
    first = false;
    out += key + " : " + flatValueText(value);
  }
  return out + "}";
}

}  // namespace

bool isNilOrEmpty(const std::optional<Dictionary>& dictionary) {
  return !dictionary || dictionary->empty();
}

bool hasContent(const std::optional<Dictionary>& dictionary) {
  return dictionary && !dictionary->empty();
}

bool hasValueForKey(const Dictionary& dictionary, std::string_view key) {
  const Value* value = dictionary.find(key);
  if (!value || value->isNull()) return false;
  if (const auto* s = value->asString()) return !s->empty();
  if (value->isArray() || value->isDictionary()) return value->count() > 0;
  // Numbers end up here, so a stored 0 still counts as a value.
  return true;
}

bool boolValueForKey(const Dictionary& dictionary, std::string_view key) {
  const Value* value = dictionary.find(key);
  if (!value || !(value->isNumber() || value->isString())) return false;
  return value->boolValue();
}

std::string singleLineDescription(const Dictionary& dictionary) { return joined(dictionary, ", "); }

std::string compactDescription(const Dictionary& dictionary) { return joined(dictionary, ",\n "); }

std::string niceDescription(const Dictionary& dictionary) {
  // The indented form would put the braces of an empty dictionary on two lines, as it does for
  // nested empty ones.
  return dictionary.empty() ? "{}" : niceDescriptionWithIndent(dictionary, 0);
}

std::string niceDescriptionWithIndent(const Dictionary& dictionary, std::int32_t level) {
  // Widened to 64 bits so that 4 * n + 4 cannot overflow for a large level.
  const std::int64_t n = level;
  std::int64_t widest = 0;
  for (const auto& entry : dictionary) widest = std::max(widest, characterLength(entry.first));
  // Entries of level 0 are indented by 4 and those of level 1 by 8, while the closing brace sits
  // at 0 and 4.
  const std::string padding = blanks(4 * n + 4);
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : dictionary) {
    out += (first ? "\n" : ",\n") + padding;
    first = false;
    // With a widest key of 5, a key of length 2 gets 5 - 2 + 1 = 4 blanks and the widest gets 1.
    out += key + blanks(widest - characterLength(key) + 1) + ": ";
    if (const auto* a = value.asArray()) {
      out += NSArray::niceDescriptionWithIndent(*a, level + 1);
    } else if (const auto* d = value.asDictionary()) {
      out += niceDescriptionWithIndent(*d, level + 1);
    } else {
      out += value.description();
    }
  }
  out += n < 1 ? "\n" : "\n" + blanks(4 * n);
  return out + "}";
}

std::optional<std::string> jsonString(const Dictionary& dictionary,
                                      platform::foundation::Error* error) {
  namespace json = platform::foundation::JSONSerialization;
  return json::stringWithJSONObject(Value(dictionary), json::PrettyPrinted, error);
}

}  // namespace NSDictionary
