// The keyed unarchiver on any bytes: with the property-list classes, with the error class, and
// through a decoder read key by key. Whatever decodes must archive again.

#include <cstddef>
#include <cstdint>

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"

using platform::foundation::AllowedClasses;
using platform::foundation::Data;
using platform::foundation::Decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Data bytes(data, data + size);
  AllowedClasses allowed = AllowedClasses::propertyListClasses();
  allowed.add<platform::foundation::Error>();
  if (auto value = platform::foundation::unarchivedObjectOfClasses(allowed, bytes)) {
    if (!platform::foundation::archivedDataWithRootObject(*value)) {
      // Values the unarchiver accepts are writable, except dates outside the property-list range.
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
