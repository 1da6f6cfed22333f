#pragma once

#include "foundation/OrvaneKit/Coding.h"

namespace OrvaneKit {

// A boolean field that reads as false when its key is missing, its value is null, or its value is
// not a boolean. It is written as {"wrappedValue": <bool>}, and that form reads back as the same
// value.
struct DefaultFalse {
  bool wrappedValue = false;

  DefaultFalse() = default;
  DefaultFalse(bool value) : wrappedValue(value) {}

  // The single-value rule: a boolean, or the wrapper's own written form; anything else is false.
  static DefaultFalse decode(const Value& value);
  // The keyed rule: a missing key or null is false; otherwise the single-value rule.
  static DefaultFalse decode(const Value& object, const char* key);
  // The single-value form, for DefaultFalse as an element of a decoded array or dictionary.
  static DefaultFalse fromJSON(const Value& value) { return decode(value); }

  Value encode() const;
  Value toJSON() const { return encode(); }

  friend bool operator==(const DefaultFalse&, const DefaultFalse&) = default;
};

}  // namespace OrvaneKit
