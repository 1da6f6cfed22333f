/*
 * Compares UUID objects by value and archives them as one data item, which decoding turns back
 * only when its length is exactly 16 bytes.
 */
#include "platform/foundation/NSUUID.h"

#include <algorithm>

#include "platform/foundation/Error.h"

namespace platform::foundation {

bool NSUUID::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const NSUUID*>(&other);
  return o != nullptr && o->uuid_ == uuid_;
}

void NSUUID::encodeWithCoder(Coder& coder) const {
  coder.encodeObject(Value(Data(uuid_.bytes().begin(), uuid_.bytes().end())), "NS.uuidbytes");
}

std::shared_ptr<NSUUID> NSUUID::initWithCoder(Decoder& decoder) {
  const std::optional<Data> bytes = decoder.decodeData("NS.uuidbytes");
  // The copy below writes as many bytes as it reads into a 16-byte array, so any other length must
  // stop here.
  if (!bytes || bytes->size() != 16) {
    decoder.failWithError(Error(NSCocoaErrorDomain, NSCoderReadCorruptError,
                                {{NSDebugDescriptionErrorKey, "NSUUID without 16 bytes"}}));
    return nullptr;
  }
  UUID::Bytes b{};
  std::copy(bytes->begin(), bytes->end(), b.begin());
  return std::make_shared<NSUUID>(UUID(b));
}

}  // namespace platform::foundation
