/*
 * Extends the signing record with a process id in every form it takes: report dictionary, property
 * list and keyed archive. Each method lets the base class handle its fields first and then adds or
 * reads "pid".
 */
#include "trust/OVNProcessSigningInfo.h"

namespace pf = platform::foundation;

pf::Value::Dictionary OVNProcessSigningInfo::dictionaryForReport() const {
  auto d = OVNSigningInfo::dictionaryForReport();
  d.set("pid", pid_);
  return d;
}

std::shared_ptr<OVNProcessSigningInfo> OVNProcessSigningInfo::initWithSerializedData(
    const pf::Data& data) {
  auto record = std::make_shared<OVNProcessSigningInfo>();
  // Data that holds no dictionary gives a default record with pid 0, not nullptr.
  if (auto d = signingRecordDictionary(data)) {
    record->readSerialized(*d);
    record->pid_ = static_cast<std::uint64_t>((*d)["pid"].integerValue());
  }
  return record;
}

void OVNProcessSigningInfo::encodeWithCoder(pf::Coder& coder) const {
  OVNSigningInfo::encodeWithCoder(coder);
  coder.encodeInt64(static_cast<std::int64_t>(pid_), "pid");
}

std::shared_ptr<OVNProcessSigningInfo> OVNProcessSigningInfo::initWithCoder(pf::Decoder& decoder) {
  auto record = std::make_shared<OVNProcessSigningInfo>();
  record->decodeFields(decoder);
  record->pid_ = static_cast<std::uint64_t>(decoder.decodeInt64ForKey("pid"));
  // A failed decoder discards the partly filled record.
  return decoder.failed() ? nullptr : record;
}
