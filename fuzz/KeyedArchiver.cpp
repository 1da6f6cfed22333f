// The keyed unarchiver on any bytes: with the property-list classes, with the error class, and
// through a decoder read key by key. Whatever decodes must archive again.

#include <cstddef>
#include <cstdint>

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"

using platform::foundation::AllowedClasses;
using platform::foundation::Data;
using platform::foundation::Decoder;

namespace {

// Whether a date outside the range a binary property list can write sits anywhere in the value.
bool holdsUnwritableDate(const platform::foundation::Value& value) {
  if (value.isDate()) return !platform::foundation::archivedDataWithRootObject(value);
  if (const auto* array = value.asArray()) {
    for (const auto& item : *array)
      if (holdsUnwritableDate(item)) return true;
  }
  if (const auto* dictionary = value.asDictionary()) {
    for (const auto& [key, item] : *dictionary)
      if (holdsUnwritableDate(item)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Data bytes(data, data + size);
  AllowedClasses allowed = AllowedClasses::propertyListClasses();
  allowed.add<platform::foundation::Error>();
  if (auto value = platform::foundation::unarchivedObjectOfClasses(allowed, bytes)) {
    // What decodes must archive again (dates outside the property-list range excepted, which
    // nothing writes), and that archive must read back to the same archive.
    if (auto again = platform::foundation::archivedDataWithRootObject(*value)) {
      auto reread = platform::foundation::unarchivedObjectOfClasses(allowed, *again);
      if (!reread) __builtin_trap();
      auto third = platform::foundation::archivedDataWithRootObject(*reread);
      if (!third || *third != *again) __builtin_trap();
    } else if (!holdsUnwritableDate(*value)) {
      __builtin_trap();
    }
  }
  if (auto decoder = Decoder::forReadingFromData(bytes)) {
    (void)decoder->decodeString("0");
    (void)decoder->decodeData("1");
    (void)decoder->decodeInt64ForKey("2");
    (void)decoder->decodeBoolForKey("3");
    (void)decoder->decodeObjectOfClass<platform::foundation::Error>("4");
    (void)decoder->takeAttachment(0);
  }
  return 0;
}
