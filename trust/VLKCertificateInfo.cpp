/*
 * Turns the fields of a certificate into texts and into dictionaries keyed by object identifier.
 * The functions keep no state, and those that take a certificate answer null with nullopt or an
 * empty dictionary. The keychain searches compare whole dictionaries from
 * subjectInfoFromCertificate, so a change to its keys or value types changes which certificates
 * they find. subjectInfoDescription renders such a dictionary on one line for messages.
 */
#include "trust/VLKCertificateInfo.h"

#include <cmath>
#include <cstdio>

#include "foundation/OrvaneLogger.h"

using platform::foundation::Date;
using platform::foundation::Value;

std::optional<std::string> VLKCertificateInfo::signatureStringFromCertRef(
    const std::shared_ptr<Certificate>& certificate) {
  if (!certificate) return std::nullopt;
  const auto signature = certificate->signature();
  if (signature.empty()) return std::nullopt;
  std::string out;
  // Room for two digits, the blank and the terminating zero.
  char byte[4];
  for (std::uint8_t b : signature) {
    std::snprintf(byte, sizeof byte, "%02X ", b);
    out += byte;
  }
  // Drops the blank after the last byte: AB 01 is built as "AB 01 " and returned as "AB 01". The
  // text cannot be empty here, because an empty signature has already returned.
  out.pop_back();
  return out;
}

VLKCertificateInfo::Dictionary VLKCertificateInfo::issuerInfoFromCertificate(
    const std::shared_ptr<Certificate>& certificate) {
  Dictionary info;
  if (!certificate) return info;
  // Unlike in the subject dictionary, a common name is stored here as plain text and not in an
  // array.
  for (const auto& [oid, value] : certificate->issuerAttributes()) info.set(oid, value);
  return info;
}

VLKCertificateInfo::Dictionary VLKCertificateInfo::subjectInfoFromCertificate(
    const std::shared_ptr<Certificate>& certificate) {
  Dictionary info;
  if (!certificate) return info;
  Value::Array commonNames;
  for (const auto& [oid, value] : certificate->subjectAttributes()) {
    if (oid == kCommonNameKey) {
      commonNames.emplace_back(value);
    } else {
      info.set(oid, value);
    }
  }
  // Set after the loop and without a condition, so the value is an array even for a single name,
  // and an empty array for none. Searches rely on this fixed shape.
  info.set(kCommonNameKey, std::move(commonNames));
  if (auto serial = serialNumberFromCertificate(certificate)) {
    info.set(kSerialNumberKey, *serial);
    OrvaneLogger::keychain().info("subjectInfo[%@] = %@", std::string(kSerialNumberKey), *serial);
  }
  return info;
}

std::optional<std::string> VLKCertificateInfo::serialNumberFromCertificate(
    const std::shared_ptr<Certificate>& certificate) {
  if (!certificate) return std::nullopt;
  std::string serial = certificate->serialNumberText();
  // An empty text counts as no serial number, so the subject dictionary then lacks the key instead
  // of holding an empty value.
  if (serial.empty()) return std::nullopt;
  return serial;
}

VLKCertificateInfo::Dictionary VLKCertificateInfo::validityInfoFromCertificate(
    const std::shared_ptr<Certificate>& certificate) {
  // Each date is optional: one that the certificate does not give leaves its key out, so callers
  // must be ready for a missing entry.
  Dictionary info;
  if (!certificate) return info;
  if (auto t = certificate->notBefore())
    info.set(kNotBeforeKey, Date::dateWithTimeIntervalSince1970(double(*t)));
  if (auto t = certificate->notAfter())
    info.set(kNotAfterKey, Date::dateWithTimeIntervalSince1970(double(*t)));
  if (auto t = certificate->invalidityDate()) {
    info.set(kInvalidityDateKey, Date::dateWithTimeIntervalSince1970(double(*t)));
  }
  return info;
}

Date VLKCertificateInfo::dateWithAbsoluteTime(double absoluteTime) {
  // floor rounds down, also before the reference date: 1.7 becomes 1, but -0.5 becomes -1 and not
  // 0.
  return Date::dateWithTimeIntervalSinceReferenceDate(std::floor(absoluteTime));
}

namespace {

// Calls itself for the elements of arrays and dictionaries, and ends at other values with their
// own description. The separator goes in front of all elements but the first, so empty containers
// come out as "[]" and "{}".
std::string singleLine(const Value& value) {
  std::string out;
  if (const auto* array = value.asArray()) {
    out = "[";
    for (std::size_t i = 0; i < array->size(); ++i)
      out += (i ? ", " : "") + singleLine((*array)[i]);
    return out + "]";
  }
  if (const auto* dict = value.asDictionary()) {
    out = "{";
    bool first = true;
    for (const auto& [key, v] : *dict) {
      out += (first ? "" : ", ") + key + " : " + singleLine(v);
      first = false;
    }
    return out + "}";
  }
  return value.description();
}

}  // namespace

std::string subjectInfoDescription(const platform::foundation::Value::Dictionary& info) {
  return singleLine(Value(info));
}
