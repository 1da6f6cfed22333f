#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "platform/keychain/Certificate.h"

// Certificate fields as texts and dictionaries; no keychain is touched.
class VLKCertificateInfo {
 public:
  using Certificate = platform::keychain::Certificate;
  using Dictionary = platform::foundation::Value::Dictionary;

  // Keys of the dictionaries besides the attribute identifiers.
  static constexpr const char* kCommonNameKey = "2.5.4.3";
  static constexpr const char* kSerialNumberKey = "2.16.840.1.113741.2.1.1.1.3";
  static constexpr const char* kNotBeforeKey = "2.16.840.1.113741.2.1.1.1.5";
  static constexpr const char* kNotAfterKey = "2.16.840.1.113741.2.1.1.1.6";
  static constexpr const char* kInvalidityDateKey = "2.5.29.24";

  // "AB 01 FF": each signature byte as two upper-case digits, blank-separated.
  static std::optional<std::string> signatureStringFromCertRef(
      const std::shared_ptr<Certificate>& certificate);
  static Dictionary issuerInfoFromCertificate(const std::shared_ptr<Certificate>& certificate);
  // All common names as an array under "2.5.4.3", every other attribute by its identifier (the
  // last of a repeated one wins) and the serial number text.
  static Dictionary subjectInfoFromCertificate(const std::shared_ptr<Certificate>& certificate);
  // The serial number in decimal.
  static std::optional<std::string> serialNumberFromCertificate(
      const std::shared_ptr<Certificate>& certificate);
  static Dictionary validityInfoFromCertificate(const std::shared_ptr<Certificate>& certificate);
  // Seconds since 2001-01-01 00:00 UTC, fractions of a second dropped.
  static platform::foundation::Date dateWithAbsoluteTime(double absoluteTime);
};

// The one-line form of a subject-information dictionary that error texts show:
// "{key : value, 2.5.4.3 : [a, b]}".
std::string subjectInfoDescription(const platform::foundation::Value::Dictionary& info);
