#include "foundation/OrvaneKit/DefaultFalse.h"

namespace OrvaneKit {

DefaultFalse DefaultFalse::decode(const JSON& value) {
  if (value.is_boolean()) return DefaultFalse(value.get<bool>());
  if (value.is_object() && value.size() == 1) {
    auto it = value.find("wrappedValue");
    if (it != value.end() && it->is_boolean()) return DefaultFalse(it->get<bool>());
  }
  return DefaultFalse(false);
}

DefaultFalse DefaultFalse::decode(const JSON& object, const char* key) {
  if (!object.is_object())
    throw DecodingError(DecodingError::Kind::typeMismatch,
                        std::string("Expected to decode a keyed container but found ") +
                            object.type_name() + " instead.");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return DefaultFalse(false);
  return decode(*it);
}

JSON DefaultFalse::encode() const { return JSON{{"wrappedValue", wrappedValue}}; }

}  // namespace OrvaneKit
