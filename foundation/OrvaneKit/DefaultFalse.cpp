/*
 * Reads a boolean leniently and writes it back as a dictionary with one entry. The keyed overload
 * looks up the value and hands it to the single-value overload; here only a container that is not
 * a dictionary raises an error.
 */
#include "foundation/OrvaneKit/DefaultFalse.h"

namespace OrvaneKit {

DefaultFalse DefaultFalse::decode(const Value& value) {
  if (auto flag = value.asBool()) return DefaultFalse(*flag);
  // The size check keeps larger dictionaries from counting as the written form: {"wrappedValue":
  // true, "x": 1} reads as false.
  if (const Value::Dictionary* object = value.asDictionary(); object && object->size() == 1) {
    if (const Value* wrapped = object->find("wrappedValue"))
      if (auto flag = wrapped->asBool()) return DefaultFalse(*flag);
  }
  return DefaultFalse(false);
}

DefaultFalse DefaultFalse::decode(const Value& object, const char* key) {
  if (!object.isDictionary())
    throw DecodingError(DecodingError::Kind::typeMismatch,
                        std::string("Expected to decode a keyed container but found ") +
                            coding::typeName(object) + " instead.");
  const Value* found = coding::optional(object, key);
  if (found == nullptr) return DefaultFalse(false);
  return decode(*found);
}

Value DefaultFalse::encode() const {
  return Value(Value::Dictionary{{"wrappedValue", wrappedValue}});
}

}  // namespace OrvaneKit
