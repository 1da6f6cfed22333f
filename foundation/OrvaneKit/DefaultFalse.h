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
  static DefaultFalse decode(const JSON& value);
  // The keyed rule: a missing key or null is false; otherwise the single-value rule.
  static DefaultFalse decode(const JSON& object, const char* key);

  JSON encode() const;

  friend bool operator==(const DefaultFalse&, const DefaultFalse&) = default;
};

inline void to_json(JSON& json, const DefaultFalse& value) { json = value.encode(); }
inline void from_json(const JSON& json, DefaultFalse& value) { value = DefaultFalse::decode(json); }

}  // namespace OrvaneKit
