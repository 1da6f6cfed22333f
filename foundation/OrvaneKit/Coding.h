#pragma once

// Errors and helpers shared by the records of this library that are written as JSON. The JSON
// forms follow the platform encoder at its default settings: compact, forward slashes escaped,
// one key per field, absent optionals left out, enumerations with associated values as an object
// keyed by the case name whose values stand under "_0", "_1", ...

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace OrvaneKit {

using JSON = nlohmann::json;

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

// A value could not be written in its JSON form (for example a text that is not UTF-8).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compact JSON text of `value` as the platform encoder writes it. Throws EncodingError.
std::string encodeJSON(const JSON& value);

// Parses JSON text. Throws DecodingError (dataCorrupted) on text that is not JSON.
JSON parseJSON(std::string_view text);

namespace coding {

// The value under `key` of a JSON object; throws keyNotFound when it is missing and
// valueNotFound when it is null.
const JSON& required(const JSON& object, const char* key);

// The JSON object itself; throws typeMismatch for anything else.
const JSON& object(const JSON& value, const char* what);

std::string string(const JSON& value, const char* what);
bool boolean(const JSON& value, const char* what);
double number(const JSON& value, const char* what);

// A whole number that fits `T`; floats with a whole value are accepted, as the platform decoder
// accepts them. Throws DecodingError otherwise.
template <typename T>
T integer(const JSON& value, const char* what) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  auto mismatch = [&] {
    return DecodingError(DecodingError::Kind::typeMismatch, std::string("Expected to decode ") +
                                                                what + " but found " +
                                                                value.type_name() + " instead.");
  };
  auto overflow = [&] {
    return DecodingError(DecodingError::Kind::dataCorrupted,
                         std::string("Number ") + value.dump() + " does not fit in " + what + ".");
  };
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw overflow();
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) throw overflow();
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) throw overflow();
    }
    return static_cast<T>(v);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bounds are powers of two, so the comparison with the converted limits is exact.
    if (d != std::trunc(d) || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0)
      throw overflow();
    return static_cast<T>(d);
  }
  throw mismatch();
}

// Decodes the single value `value` as `T` with the rules of the platform decoder: booleans only
// from booleans, integers only from whole numbers in range, reals from numbers, texts from
// strings; any other type through its own nlohmann `from_json`, whose failures become
// DecodingError.
template <typename T>
T decodeValue(const JSON& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return boolean(value, "Bool");
  } else if constexpr (std::is_integral_v<T>) {
    return integer<T>(value, "an integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(number(value, "a number"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return string(value, "String");
  } else {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      throw DecodingError(DecodingError::Kind::typeMismatch, e.what());
    }
  }
}

}  // namespace coding
}  // namespace OrvaneKit
