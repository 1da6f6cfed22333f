#include "ipc/OVNConfigData.h"

#include <utility>

using platform::foundation::AllowedClasses;
using platform::foundation::Data;
using platform::foundation::Value;

std::shared_ptr<OVNConfigData> OVNConfigData::initWithPayload(const std::optional<Value>& payload) {
  auto envelope = std::make_shared<OVNConfigData>();
  // A value the archiver cannot write (a date outside the property-list range) leaves no
  // archive, which reads as no value.
  envelope->setRawPayload(platform::foundation::archivedDataWithRootObject(payload));
  return envelope;
}

std::optional<Value> OVNConfigData::payload() const {
  std::optional<Data> raw = rawPayload();
  if (!raw) return std::nullopt;
  return platform::foundation::unarchivedObjectOfClasses(AllowedClasses::propertyListClasses(),
                                                         *raw);
}

std::optional<Data> OVNConfigData::rawPayload() const {
  std::lock_guard lock(m_);
  return rawPayload_;
}

void OVNConfigData::setRawPayload(std::optional<Data> rawPayload) {
  std::lock_guard lock(m_);
  rawPayload_ = std::move(rawPayload);
}

void OVNConfigData::encodeWithCoder(platform::foundation::Coder& coder) const {
  std::optional<Data> raw = rawPayload();
  if (raw) coder.encodeObject(Value(std::move(*raw)), kRawPayloadKey);
}

std::shared_ptr<OVNConfigData> OVNConfigData::initWithCoder(
    platform::foundation::Decoder& decoder) {
  auto envelope = std::make_shared<OVNConfigData>();
  if (!decoder.containsValueForKey(kRawPayloadKey)) return envelope;
  // Only data is kept; a plain value of another type is dropped without failing the whole
  // decode, so the envelope still arrives (with no value).
  std::optional<Value> raw =
      decoder.decodeObjectOfClasses(AllowedClasses::propertyListClasses(), kRawPayloadKey);
  if (raw && raw->isData()) envelope->setRawPayload(*raw->asData());
  return envelope;
}

std::string OVNConfigData::description() const {
  std::optional<Data> raw = rawPayload();
  return "<OVNConfigData: " + (raw ? std::to_string(raw->size()) + " bytes" : std::string("nil")) +
         ">";
}

bool OVNConfigData::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const OVNConfigData*>(&other);
  return o && (o == this || o->rawPayload() == rawPayload());
}
