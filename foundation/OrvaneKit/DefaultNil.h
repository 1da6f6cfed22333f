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
  static DefaultNil decode(const Value& value) {
    if (const Value::Dictionary* object = value.asDictionary()) {
      if (object->empty()) return DefaultNil();
      if (object->size() == 1)
        if (const Value* wrapped = object->find("wrappedValue")) return attempt(*wrapped);
    }
    return attempt(value);
  }

  // The keyed rule: a missing key or null is nothing; otherwise the single-value rule.
  static DefaultNil decode(const Value& object, const char* key) {
    if (!object.isDictionary())
      throw DecodingError(DecodingError::Kind::typeMismatch,
                          std::string("Expected to decode a keyed container but found ") +
                              coding::typeName(object) + " instead.");
    const Value* found = coding::optional(object, key);
    if (found == nullptr) return DefaultNil();
    return decode(*found);
  }

  // The single-value form, for DefaultNil as an element of a decoded array or dictionary.
  static DefaultNil fromJSON(const Value& value) { return decode(value); }

  Value encode() const {
    Value::Dictionary json;
    if (wrappedValue) json.set("wrappedValue", coding::encodeValue(*wrappedValue));
    return Value(std::move(json));
  }
  Value toJSON() const { return encode(); }

  friend bool operator==(const DefaultNil&, const DefaultNil&) = default;

 private:
  static DefaultNil attempt(const Value& value) {
    if (value.isNull()) return DefaultNil();
    try {
      return DefaultNil(coding::decodeValue<T>(value));
    } catch (const DecodingError&) {
      return DefaultNil();
    }
  }
};

}  // namespace OrvaneKit
