#pragma once

// Errors and helpers shared by the records of this library that are written as JSON. A record's
// JSON form is a platform::foundation::Value (dictionaries for objects, arrays, strings, booleans,
// integers, reals, the null object); the text is made and read only by encodeJSON and parseJSON.
// The text follows the platform encoder at its default settings: compact, keys in sorted order,
// forward slashes escaped, one key per field, absent optionals left out, enumerations with
// associated values as an object keyed by the case name whose values stand under "_0", "_1", ...

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/foundation/Value.h"

namespace OrvaneKit {

using Value = platform::foundation::Value;

// A value could not be read from its JSON form.
class DecodingError : public std::runtime_error {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  DecodingError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A value could not be written in its JSON form (for example a text that is not UTF-8, or data,
// a date or an object, which JSON has no form for).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compact JSON text of `value` as the platform encoder writes it. Throws EncodingError.
std::string encodeJSON(const Value& value);

// Parses JSON text: integers as integers (unsigned above INT64_MAX), other numbers as reals, null
// as the null object. Throws DecodingError (dataCorrupted) on text that is not JSON.
Value parseJSON(std::string_view text);

namespace coding {

// The JSON name of a value's type, as the decoding errors give it ("object", "number", ...).
const char* typeName(const Value& value);

// The value under `key` of a JSON object; throws keyNotFound when it is missing and
// valueNotFound when it is null.
const Value& required(const Value& object, const char* key);
// The value under `key`, or nullptr when the key is missing or holds null.
const Value* optional(const Value& object, const char* key);

// The JSON object itself; throws typeMismatch for anything else.
const Value& object(const Value& value, const char* what);
// The JSON array itself; throws typeMismatch for anything else.
const Value::Array& array(const Value& value, const char* what);

std::string string(const Value& value, const char* what);
bool boolean(const Value& value, const char* what);
double number(const Value& value, const char* what);

// "Number <n> does not fit in <what>."
[[noreturn]] void throwOverflow(const Value& value, const char* what);
[[noreturn]] void throwMismatch(const Value& value, const char* what);

// A whole number that fits `T`; floats with a whole value are accepted, as the platform decoder
// accepts them. Throws DecodingError otherwise.
template <typename T>
T integer(const Value& value, const char* what) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (value.isUnsignedInteger()) {
    const std::uint64_t v = *value.asUInt64();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throwOverflow(value, what);
    return static_cast<T>(v);
  }
  if (value.isInteger()) {
    const std::int64_t v = *value.asInt64();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
        throwOverflow(value, what);
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        throwOverflow(value, what);
    }
    return static_cast<T>(v);
  }
  if (value.isReal()) {
    const double d = *value.asDouble();
    // The bounds are powers of two, so the comparison with the converted limits is exact.
    if (d != std::trunc(d) || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0)
      throwOverflow(value, what);
    return static_cast<T>(d);
  }
  throwMismatch(value, what);
}

template <typename T>
struct IsStringMap : std::false_type {};
template <typename V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename V>
struct IsVector<std::vector<V>> : std::true_type {};

// Decodes the single value `value` as `T` with the rules of the platform decoder: booleans only
// from booleans, integers only from whole numbers in range, reals from numbers, texts from
// strings, arrays and string-keyed dictionaries element by element; any other type through its
// own static `fromJSON(const Value&)`.
template <typename T>
T decodeValue(const Value& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return boolean(value, "Bool");
  } else if constexpr (std::is_integral_v<T>) {
    return integer<T>(value, "an integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(number(value, "a number"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return string(value, "String");
  } else if constexpr (IsStringMap<T>::value) {
    T map;
    for (const auto& [key, item] : *object(value, "Dictionary").asDictionary())
      map.emplace(key, decodeValue<typename T::mapped_type>(item));
    return map;
  } else if constexpr (IsVector<T>::value) {
    T list;
    for (const auto& item : array(value, "Array"))
      list.push_back(decodeValue<typename T::value_type>(item));
    return list;
  } else {
    return T::fromJSON(value);
  }
}

// The JSON form of a single value; the counterpart of decodeValue.
template <typename T>
Value encodeValue(const T& value) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Value(value);
  } else if constexpr (IsStringMap<T>::value) {
    Value::Dictionary dictionary;
    for (const auto& [key, item] : value) dictionary.set(key, encodeValue(item));
    return Value(std::move(dictionary));
  } else if constexpr (IsVector<T>::value) {
    Value::Array list;
    for (const auto& item : value) list.push_back(encodeValue(item));
    return Value(std::move(list));
  } else {
    return value.toJSON();
  }
}

}  // namespace coding
}  // namespace OrvaneKit
