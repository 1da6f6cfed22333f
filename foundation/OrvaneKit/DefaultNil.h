#pragma once

#include <optional>
#include <utility>

#include "foundation/OrvaneKit/Coding.h"

namespace OrvaneKit {

// An optional field that reads as nothing when its key is missing, its value is null, or its
// value is not a `T`. It is written as {"wrappedValue": <value>}, or {} when it holds nothing, and
// that form reads back as the same value.
//
// Reading tries the written form first: an object that is empty or holds only "wrappedValue" is
// taken as the wrapper's own form even when `T` could read it too (a dictionary, say); that is
// what keeps every written value readable as itself.
template <typename T>
struct DefaultNil {
  std::optional<T> wrappedValue;

  DefaultNil() = default;
  DefaultNil(std::optional<T> value) : wrappedValue(std::move(value)) {}
  DefaultNil(std::nullopt_t) {}
  DefaultNil(T value) : wrappedValue(std::move(value)) {}

  // The single-value rule.
  static DefaultNil decode(const JSON& value) {
    if (value.is_object()) {
      if (value.empty()) return DefaultNil();
      if (value.size() == 1 && value.contains("wrappedValue"))
        return attempt(value.at("wrappedValue"));
    }
    return attempt(value);
  }

  // The keyed rule: a missing key or null is nothing; otherwise the single-value rule.
  static DefaultNil decode(const JSON& object, const char* key) {
    if (!object.is_object())
      throw DecodingError(DecodingError::Kind::typeMismatch,
                          std::string("Expected to decode a keyed container but found ") +
                              object.type_name() + " instead.");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return DefaultNil();
    return decode(*it);
  }

  JSON encode() const {
    JSON json = JSON::object();
    if (wrappedValue) json["wrappedValue"] = *wrappedValue;
    return json;
  }

  friend bool operator==(const DefaultNil&, const DefaultNil&) = default;

 private:
  static DefaultNil attempt(const JSON& value) {
    if (value.is_null()) return DefaultNil();
    try {
      return DefaultNil(coding::decodeValue<T>(value));
    } catch (const DecodingError&) {
      return DefaultNil();
    }
  }
};

template <typename T>
void to_json(JSON& json, const DefaultNil<T>& value) {
  json = value.encode();
}

template <typename T>
void from_json(const JSON& json, DefaultNil<T>& value) {
  value = DefaultNil<T>::decode(json);
}

}  // namespace OrvaneKit
