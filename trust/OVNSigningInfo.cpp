/*
 * Turns the result of a signature check into a report dictionary, a binary property list and a
 * keyed archive, and reads the last two back. dictionaryForReport is the hub: description,
 * serialize and isEqual all build on it, so a key that a subclass adds there reaches all three.
 * Reading runs through readSerialized or decodeFields, which fill a default record. The signedBy
 * flags in the report are derived from valid_ and signType_ and are not read back.
 */
#include "trust/OVNSigningInfo.h"

#include "foundation/NSDictionary+Orvane.h"

namespace pf = platform::foundation;

// Written by hand because a mutex cannot be copied: the new record gets its own, and the other's
// error is read through lastError() so that its lock is held. A field added to the class must be
// added here as well.
OVNSigningInfo::OVNSigningInfo(const OVNSigningInfo& other)
    : Coded(),
      OVNGenericSerializableProtocol(),
      valid_(other.valid_),
      lastStatusCode_(other.lastStatusCode_),
      lastError_(other.lastError()),
      signType_(other.signType_),
      calculationTime_(other.calculationTime_) {}

// Returns a copy made under the lock, so the caller holds no reference that a later setLastError
// could change.
std::optional<std::string> OVNSigningInfo::lastError() const {
  std::lock_guard lock(lastErrorMutex_);
  return lastError_;
}

void OVNSigningInfo::setLastError(std::optional<std::string> error) {
  std::lock_guard lock(lastErrorMutex_);
  lastError_ = std::move(error);
}

std::string OVNSigningInfo::signTypeName() const {
  switch (signType_) {
    case 0:
      return "Not Signed";
    case 1:
      return "Not Available";
    case 2:
    case 3:
      return "Orvane";
    case 4:
      return "Apple";
    case 5:
      return "Apple Developer";
    case 6:
      return "Adhoc";
    case 7:
      return "Other";
    // Reached by numbers outside the enum, for example 8 or -1, since signType_ is a plain
    // integer.
    default:
      return "Unknown";
  }
}

bool OVNSigningInfo::signedByOrvane() const {
  return valid_ && (signType_ == OVNSignTypeOrvane || signType_ == OVNSignTypeOrvaneAlternate);
}

bool OVNSigningInfo::signedByApple() const { return valid_ && signType_ == OVNSignTypeApple; }

bool OVNSigningInfo::signedByAppleDeveloper() const {
  return valid_ && signType_ == OVNSignTypeAppleDeveloper;
}

pf::Value::Dictionary OVNSigningInfo::dictionaryForReport() const {
  pf::Value::Dictionary d;
  d.set("lastStatusCode", lastStatusCode_);
  // Without an error the key is left out, so a reader can tell "no error" from an empty text.
  if (auto error = lastError()) {
    d.set("lastError", *error);
  }
  d.set("signType", signType_);
  d.set("valid", valid_);
  d.set("signedByOrvane", signedByOrvane());
  d.set("signedByApple", signedByApple());
  d.set("calculationTime", calculationTime_);
  return d;
}

std::string OVNSigningInfo::description() const {
  return NSDictionary::singleLineDescription(dictionaryForReport());
}

std::optional<pf::Data> OVNSigningInfo::serialize() const {
  return pf::Value(dictionaryForReport()).toBinaryPlist();
}

// A property list with another root, such as an array, is also refused, so callers may look up
// keys without checking the type.
std::optional<pf::Value> signingRecordDictionary(const pf::Data& data) {
  auto value = pf::Value::fromPlist(data);
  if (!value || !value->isDictionary()) {
    return std::nullopt;
  }
  return value;
}

void OVNSigningInfo::readSerialized(const pf::Value& d) {
  lastStatusCode_ = d["lastStatusCode"].integerValue();
  // Without a text under this key the present error stays as it is; on the new records the
  // factories pass in, that is none.
  if (const std::string* error = d["lastError"].asString()) {
    setLastError(*error);
  }
  signType_ = d["signType"].integerValue();
  valid_ = d["valid"].boolValue();
  calculationTime_ = d["calculationTime"].doubleValue();
}

std::shared_ptr<OVNSigningInfo> OVNSigningInfo::initWithSerializedData(const pf::Data& data) {
  auto record = std::make_shared<OVNSigningInfo>();
  if (auto d = signingRecordDictionary(data)) {
    record->readSerialized(*d);
  }
  return record;
}

void OVNSigningInfo::encodeWithCoder(pf::Coder& coder) const {
  coder.encodeInt64(lastStatusCode_, "lastStatusCode");
  auto error = lastError();
  coder.encodeObject(error ? std::optional<pf::Value>(*error) : std::nullopt, "lastError");
  coder.encodeInt64(signType_, "signType");
  coder.encodeBool(valid_, "valid");
  coder.encodeDouble(calculationTime_, "calculationTime");
}

void OVNSigningInfo::decodeFields(pf::Decoder& decoder) {
  lastStatusCode_ = decoder.decodeInt64ForKey("lastStatusCode");
  setLastError(decoder.decodeString("lastError"));
  signType_ = decoder.decodeInt64ForKey("signType");
  valid_ = decoder.decodeBoolForKey("valid");
  calculationTime_ = decoder.decodeDoubleForKey("calculationTime");
}

std::shared_ptr<OVNSigningInfo> OVNSigningInfo::initWithCoder(pf::Decoder& decoder) {
  auto record = std::make_shared<OVNSigningInfo>();
  record->decodeFields(decoder);
  // Unlike initWithSerializedData, which falls back to a default record, a failed decode gives
  // nullptr.
  return decoder.failed() ? nullptr : record;
}

bool OVNSigningInfo::isEqual(const pf::Object& other) const {
  auto* o = dynamic_cast<const OVNSigningInfo*>(&other);
  // The class names must agree as well as the reports. The report includes calculationTime, so two
  // checks with the same verdict but different durations are unequal.
  return o && o->className() == className() && o->dictionaryForReport() == dictionaryForReport();
}
