/*
 * Holds one value of several types in a variant, storage_, and reads, converts, prints and
 * compares it. The as... accessors answer only for a matching type, while boolValue, integerValue
 * and their like convert what they can and fall back to zero or false. The code relies on the
 * unsigned alternative holding only numbers above INT64_MAX; smaller ones belong in the signed
 * one. Descriptions recurse through elementDescription and descriptionWithIndent, which pass the
 * nesting level along. The dictionary at the end keeps its entries in insertion order and adds a
 * hash-style index of positions once it is large enough.
 */
#include "platform/foundation/Value.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/foundation/Object.h"

namespace platform::foundation {

namespace {

// One shared Null for operator[] to refer to. It is deliberately not destroyed, so references to
// it stay valid while other static objects are torn down at exit.
const Value& nullValue() {
  static const Value& v = *new Value();
  return v;
}

// Merges several lambdas into one visitor, where overload resolution picks the call for the stored
// type. A type in the variant that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Converting a double outside the target's range is undefined in C++, so the limits are tested
// first. The literal 9223372036854775807.0 rounds to 2^63; every double below it fits, the largest
// being 2^63 - 1024. Fractions are cut toward zero: -2.9 gives -2.
std::int64_t saturatingInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// The same scheme for the unsigned range: the upper literal rounds to 2^64, and negative numbers
// give 0.
std::uint64_t saturatingUInt64(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// A fixed set instead of isspace, so that the locale has no say.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// NSString boolValue.
bool stringBoolValue(const std::string& s) {
  // After blanks, one sign and any zeros, a single character decides: " -007" is true because of
  // the 7, "Yes" because of the Y, while "0.5" stops at the dot and is false.
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// NSString longLongValue: the leading decimal integer, saturating.
std::int64_t stringIntegerValue(const std::string& s) {
  // Reading stops at the first non-digit, so " -42abc" gives -42 and "abc" gives 0. The digits are
  // gathered unsigned and the sign is applied at the end, because the negative range reaches one
  // further than the positive.
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    unsigned digit = static_cast<unsigned>(s[i] - '0');
    // Tests for overflow before it can happen. With 1844674407370955161 gathered so far, a 5 still
    // fits (the limit is that same number), but for a 6 the limit drops to 1844674407370955160 and
    // the loop stops.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  constexpr std::uint64_t maxPositive =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (overflow || magnitude > maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
    return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
  }
  if (overflow || magnitude > maxPositive) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

// NSString doubleValue: the leading decimal number, 0 when there is none.
double stringDoubleValue(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  // from_chars accepts a leading "-" but neither "+" nor blanks, so both are skipped beforehand.
  // It also ignores the locale: the decimal separator is a dot everywhere.
  if (i < s.size() && s[i] == '+') ++i;
  double d = 0;
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    return (i < s.size() && s[i] == '-') ? -HUGE_VAL : HUGE_VAL;
  }
  return r.ec == std::errc() ? d : 0.0;
}

std::string formatReal(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double: 0.1
  // gives "0.1" and 2.0 gives "2".
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

void appendHex(std::string& out, const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
}

std::string dataDescription(const Data& d) {
  std::string out = "{length = " + std::to_string(d.size()) + ", bytes = 0x";
  // 24 is the 16 leading plus 8 trailing bytes of the shortened form, so shortening starts only
  // where it leaves something out. The 25 bytes 00 to 18 print as 0x00010203 04050607 08090a0b
  // 0c0d0e0f ... 11121314 15161718, while the length still says 25.
  if (d.size() <= 24) {
    appendHex(out, d.data(), d.size());
    out += '}';
    return out;
  }
  // The first 16 and the last 8 bytes, in groups of four.
  for (std::size_t g = 0; g < 4; ++g) {
    appendHex(out, d.data() + g * 4, 4);
    out += ' ';
  }
  out += "... ";
  for (std::size_t g = 0; g < 2; ++g) {
    appendHex(out, d.data() + d.size() - 8 + g * 4, 4);
    out += ' ';
  }
  out += '}';
  return out;
}

// Decodes one UTF-8 sequence at s[i]; a byte that starts no valid sequence counts as itself.
char32_t nextCodePoint(const std::string& s, std::size_t& i) {
  // Advances i by at least one byte on every path, which is what lets the loop in
  // quotedDescription end. The caller must pass an i below s.size().
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t extra = (c >= 0xC2 && c <= 0xDF)   ? 1
                      : (c >= 0xE0 && c <= 0xEF) ? 2
                      : (c >= 0xF0 && c <= 0xF4) ? 3
                                                 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return c;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // further bytes. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
  char32_t cp = c & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    // Only the lead byte is given up here, so the bytes after it are looked at again on their own:
    // C3 41 yields U+00C3 and then "A".
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return cp;
}

void appendUEscape(std::string& out, unsigned unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\U%04x", unit & 0xFFFF);
  out += buf;
}

bool needsQuotes(const std::string& s) {
  // Quotes keep an empty string visible in a collection.
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_') || c >= 0x80) return true;
  }
  return false;
}

// A string as collection descriptions show it: bare when it is a plain word, otherwise quoted
// with \" \\ \n \t escapes and \Uxxxx for other control characters and non-ASCII text.
std::string quotedDescription(const std::string& s) {
  // Plain words leave here unchanged; the rest is decoded by code point, because the escapes stand
  // for characters and not for single UTF-8 bytes.
  if (!needsQuotes(s)) return s;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = nextCodePoint(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (cp < 0x20 || cp >= 0x7F) {
          // An escape has room for four hex digits, so larger code points are split into a UTF-16
          // surrogate pair. For U+1F600, v is 0xF600, which gives \Ud83d\Ude00.
          if (cp > 0xFFFF) {
            char32_t v = cp - 0x10000;
            appendUEscape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            appendUEscape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
          } else {
            appendUEscape(out, static_cast<unsigned>(cp));
          }
        } else {
          // cp lies between 0x20 and 0x7E here, so the cast to char loses nothing.
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string indentText(unsigned level) {
  return std::string(static_cast<std::size_t>(level) * 4, ' ');
}

// The text of a value inside a collection at the given level.
std::string elementDescription(const Value& v, unsigned level) {
  // Strings and dates are quoted only inside a collection; description() of a string on its own
  // answers the bare text. Nested collections need the level to indent their own lines, the other
  // types do not.
  switch (v.type()) {
    case Value::Type::String:
      return quotedDescription(*v.asString());
    case Value::Type::Date:
      return quotedDescription(v.asDate()->description());
    case Value::Type::Array:
    case Value::Type::Dictionary:
      return v.descriptionWithIndent(level);
    default:
      return v.description();
  }
}

}  // namespace

Value::Value() noexcept = default;
Value::Value(std::nullptr_t) noexcept {}
Value::Value(bool b) : storage_(b) {}
Value::Value(double d) : storage_(d) {}
Value::Value(std::string s) : storage_(std::move(s)) {}
Value::Value(std::string_view s) : storage_(std::string(s)) {}
// Without this overload a string literal would convert to bool, since C++ prefers that built-in
// conversion to making a std::string. A null pointer becomes an empty string, not Null.
Value::Value(const char* s) : storage_(std::string(s ? s : "")) {}
Value::Value(foundation::Data d) : storage_(std::move(d)) {}
Value::Value(foundation::Date d) : storage_(d) {}
Value::Value(Array a) : storage_(detail::Box<Array>(std::move(a))) {}
Value::Value(Dictionary d) : storage_(detail::Box<Dictionary>(std::move(d))) {}
// An empty pointer leaves the value Null instead of an Object with nothing behind it.
Value::Value(ObjectPtr o) {
  if (o) storage_ = std::move(o);
}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Both integer alternatives answer Integer; isUnsignedInteger() tells them apart.
Value::Type Value::type() const {
  return std::visit(Overloaded{
                        [](std::monostate) { return Type::Null; },
                        [](bool) { return Type::Boolean; },
                        [](std::int64_t) { return Type::Integer; },
                        [](std::uint64_t) { return Type::Integer; },
                        [](double) { return Type::Real; },
                        [](const std::string&) { return Type::String; },
                        [](const foundation::Data&) { return Type::Data; },
                        [](const foundation::Date&) { return Type::Date; },
                        [](const detail::Box<Array>&) { return Type::Array; },
                        [](const detail::Box<Dictionary>&) { return Type::Dictionary; },
                        [](const ObjectPtr&) { return Type::Object; },
                    },
                    storage_);
}

// Tells which alternative is stored, not whether the number is non-negative: a stored int64 of 5
// answers false here, though asUInt64() returns it.
bool Value::isUnsignedInteger() const { return std::holds_alternative<std::uint64_t>(storage_); }

std::optional<bool> Value::asBool() const {
  if (auto p = std::get_if<bool>(&storage_)) return *p;
  return std::nullopt;
}

std::optional<std::int64_t> Value::asInt64() const {
  if (auto p = std::get_if<std::int64_t>(&storage_)) return *p;
  return std::nullopt;  // an unsigned value is above INT64_MAX
}

std::optional<std::uint64_t> Value::asUInt64() const {
  if (auto p = std::get_if<std::uint64_t>(&storage_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&storage_); p && *p >= 0)
    return static_cast<std::uint64_t>(*p);
  return std::nullopt;
}

// Integers are accepted as well, but beyond 2^53 they may be rounded to the nearest double.
// Booleans are not accepted; doubleValue() handles those itself.
std::optional<double> Value::asDouble() const {
  if (auto p = std::get_if<double>(&storage_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::uint64_t>(&storage_)) return static_cast<double>(*p);
  return std::nullopt;
}

// The pointer refers to the string inside this value, so it must not be used after the value is
// destroyed or given another content. The same goes for the data, array and dictionary pointers
// below.
const std::string* Value::asString() const { return std::get_if<std::string>(&storage_); }
const foundation::Data* Value::asData() const { return std::get_if<foundation::Data>(&storage_); }
std::optional<foundation::Date> Value::asDate() const {
  if (auto p = std::get_if<foundation::Date>(&storage_)) return *p;
  return std::nullopt;
}
const Value::Array* Value::asArray() const {
  auto p = std::get_if<detail::Box<Array>>(&storage_);
  // The first star reaches the Box in the variant, the second the array inside it.
  return p ? &**p : nullptr;
}
Value::Array* Value::asArray() {
  auto p = std::get_if<detail::Box<Array>>(&storage_);
  return p ? &**p : nullptr;
}
const Value::Dictionary* Value::asDictionary() const {
  auto p = std::get_if<detail::Box<Dictionary>>(&storage_);
  return p ? &**p : nullptr;
}
Value::Dictionary* Value::asDictionary() {
  auto p = std::get_if<detail::Box<Dictionary>>(&storage_);
  return p ? &**p : nullptr;
}
const ObjectPtr* Value::asObjectPtr() const { return std::get_if<ObjectPtr>(&storage_); }

// Null, data, dates, collections and objects end at the last line and are false, even a collection
// with elements in it.
bool Value::boolValue() const {
  if (auto p = std::get_if<bool>(&storage_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&storage_)) return *p != 0;
  if (auto p = std::get_if<std::uint64_t>(&storage_)) return *p != 0;
  if (auto p = std::get_if<double>(&storage_)) return *p != 0.0;
  if (auto p = asString()) return stringBoolValue(*p);
  return false;
}

std::int64_t Value::integerValue() const {
  if (auto p = std::get_if<bool>(&storage_)) return *p ? 1 : 0;
  if (auto p = std::get_if<std::int64_t>(&storage_)) return *p;
  // An unsigned value is above the int64 range by the rule for storage_, so the answer is the
  // maximum without looking at the number.
  if (std::holds_alternative<std::uint64_t>(storage_))
    return std::numeric_limits<std::int64_t>::max();
  if (auto p = std::get_if<double>(&storage_)) return saturatingInt64(*p);
  if (auto p = asString()) return stringIntegerValue(*p);
  return 0;
}

std::uint64_t Value::unsignedIntegerValue() const {
  // Unsigned and real values are handled before integerValue(), which would cut them at INT64_MAX:
  // 1e19 gives 10000000000000000000 here. Other types go through it, and negative results become
  // 0.
  if (auto p = std::get_if<std::uint64_t>(&storage_)) return *p;
  if (auto p = std::get_if<double>(&storage_)) return saturatingUInt64(*p);
  std::int64_t v = integerValue();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

double Value::doubleValue() const {
  if (auto p = std::get_if<bool>(&storage_)) return *p ? 1.0 : 0.0;
  if (auto d = asDouble()) return *d;
  if (auto p = asString()) return stringDoubleValue(*p);
  return 0.0;
}

// Numbers and booleans are not turned into text; everything but a string gives the fallback.
std::string Value::stringValue(std::string_view fallback) const {
  if (auto p = asString()) return *p;
  return std::string(fallback);
}

// A null pointer means no dictionary or no such key. A key whose value is Null gives a pointer to
// that value, which is how the two cases can be told apart.
const Value* Value::objectForKey(std::string_view key) const {
  auto d = asDictionary();
  return d ? d->find(key) : nullptr;
}

// Because a miss answers the shared Null, lookups can be chained: v["a"]["b"] is Null when "a" is
// missing or is no dictionary.
const Value& Value::operator[](std::string_view key) const {
  const Value* v = objectForKey(key);
  return v ? *v : nullValue();
}

const Value* Value::objectAtIndex(std::size_t index) const {
  auto a = asArray();
  return a && index < a->size() ? &(*a)[index] : nullptr;
}

std::size_t Value::count() const {
  if (auto a = asArray()) return a->size();
  if (auto d = asDictionary()) return d->size();
  return 0;
}

std::string Value::description() const { return descriptionWithIndent(0); }

std::string Value::descriptionWithIndent(unsigned level) const {
  return std::visit(Overloaded{
                        [](std::monostate) -> std::string { return "<null>"; },
                        [](bool b) -> std::string { return b ? "1" : "0"; },
                        [](std::int64_t i) { return std::to_string(i); },
                        [](std::uint64_t u) { return std::to_string(u); },
                        [](double d) { return formatReal(d); },
                        [](const std::string& s) { return s; },
                        [](const foundation::Data& d) { return dataDescription(d); },
                        [](const foundation::Date& d) { return d.description(); },
                        [level](const detail::Box<Array>& a) {
                          // A nested collection starts with its own indentation, as Foundation
                          // writes it.
                          std::string out = indentText(level) + "(\n";
                          for (std::size_t i = 0; i < a->size(); ++i) {
                            // A nested array's opening bracket is indented twice, here and by its
                            // own description: at level 1 that makes 4 + 4 = 8 spaces, while its
                            // closing bracket gets 4.
                            out += indentText(level + 1) + elementDescription((*a)[i], level + 1);
                            out += i + 1 < a->size() ? ",\n" : "\n";
                          }
                          return out + indentText(level) + ")";
                        },
                        [level](const detail::Box<Dictionary>& d) {
                          std::string out = indentText(level) + "{\n";
                          for (const auto& [key, value] : *d) {
                            out += indentText(level + 1) + quotedDescription(key) + " = " +
                                   elementDescription(value, level + 1) + ";\n";
                          }
                          return out + indentText(level) + "}";
                        },
                        [](const ObjectPtr& o) { return o->description(); },
                    },
                    storage_);
}

bool Value::operator==(const Value& other) const {
  // The two integer alternatives are compared by number. The sign is tested before the cast, since
  // -1 would otherwise turn into 2^64 - 1 and match that unsigned value.
  if (auto a = std::get_if<std::int64_t>(&storage_)) {
    if (auto b = std::get_if<std::uint64_t>(&other.storage_))
      return *a >= 0 && static_cast<std::uint64_t>(*a) == *b;
  }
  if (auto a = std::get_if<std::uint64_t>(&storage_)) {
    if (auto b = std::get_if<std::int64_t>(&other.storage_))
      return *b >= 0 && static_cast<std::uint64_t>(*b) == *a;
  }
  // From here on both sides must hold the same alternative, so the integer 1 equals neither 1.0
  // nor true. The lambdas below depend on this when they dereference the other side's pointer
  // unchecked.
  if (storage_.index() != other.storage_.index()) return false;
  return std::visit(
      Overloaded{
          [](std::monostate, const auto&) { return true; },
          [&](const detail::Box<Array>& a, const auto&) { return *a == *other.asArray(); },
          [&](const detail::Box<Dictionary>& d, const auto&) {
            return *d == *other.asDictionary();
          },
          [&](const ObjectPtr& o, const auto&) {
            const ObjectPtr& p = *other.asObjectPtr();
            // The same object is equal without being asked; isEqual() is called only when both
            // pointers are set.
            return o == p || (o && p && o->isEqual(*p));
          },
          [&](const auto& a, const auto&) {
            using T = std::decay_t<decltype(a)>;
            return a == *std::get_if<T>(&other.storage_);
          },
      },
      storage_, other.storage_);
}

// Dictionary

Value::Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  // Going through set() means that a repeated key keeps its first position and takes its last
  // value.
  for (const auto& e : entries) set(e.first, e.second);
}

// Answers entries_.size() when the key is absent. An index that is not empty is trusted alone, so
// it must list every entry at its current position; set() and remove() see to that. While it is
// empty, the entries are searched one by one.
std::size_t Value::Dictionary::position(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.size() : it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return i;
  return entries_.size();
}

const Value* Value::Dictionary::find(std::string_view key) const {
  const std::size_t i = position(key);
  // The pointer leads into entries_. Since remove() shifts the later entries down, it must not be
  // kept across changes to the dictionary.
  return i == entries_.size() ? nullptr : &entries_[i].second;
}

Value* Value::Dictionary::find(std::string_view key) {
  const std::size_t i = position(key);
  return i == entries_.size() ? nullptr : &entries_[i].second;
}

void Value::Dictionary::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  if (!index_.empty()) {
    // The size before the append is the position the new entry will get. This must come before the
    // last line, which moves the text out of key.
    index_.emplace(key, entries_.size());
  } else if (entries_.size() + 1 >= kIndexedFrom) {
    // The new entry brings the count up to kIndexedFrom, so the index is built in one go from the
    // existing entries and the new one.
    index_.reserve(entries_.size() + 1);
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    index_.emplace(key, entries_.size());
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Value::Dictionary::remove(std::string_view key) {
  const std::size_t pos = position(key);
  if (pos == entries_.size()) return false;
  if (!index_.empty()) {
    // The index is updated before the entry is erased, so key is still readable here even if it
    // refers to the text of that entry.
    index_.erase(index_.find(key));
    for (auto& [k, i] : index_) {
      // Entries behind the gap move up by one: after removing position 2 of five, 3 and 4 become 2
      // and 3. The index is kept even if the count falls below kIndexedFrom; only when the last
      // entry goes does it become empty.
      if (i > pos) --i;
    }
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

Value& Value::Dictionary::operator[](std::string_view key) {
  // Reading a missing key through this operator adds it with a Null value; find() looks without
  // adding. set() appends new keys, so the entry just made is the last one.
  if (Value* existing = find(key)) return *existing;
  set(std::string(key), Value());
  return entries_.back().second;
}

std::vector<std::string> Value::Dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

bool Value::Dictionary::operator==(const Dictionary& other) const {
  // Order does not matter. Keys are unique, so with equal sizes it is enough to find each key of
  // one side in the other with an equal value.
  if (size() != other.size()) return false;
  for (const auto& [key, value] : entries_) {
    const Value* o = other.find(key);
    if (!o || !(*o == value)) return false;
  }
  return true;
}

}  // namespace platform::foundation
