/*
 * Declares the record that a signature check fills through its setters and that is then queried,
 * reported, serialized or archived. A fresh record stands for "not signed, not valid". The
 * signedBy queries need both a valid signature and the matching type, so the type alone does not
 * prove a signer. A subclass extends the record by overriding dictionaryForReport and
 * encodeWithCoder, and by calling the protected readers from its own static factories.
 */
#pragma once

// The outcome of one code-signature check: the verdict and its classification (sign type).
// Fields are plain values set by the validator; lastError is read and written under a lock
// because the validator accumulates it.

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"
#include "trust/OVNGenericSerializableProtocol.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// These numbers are written to reports and archives, so renumbering them would change the meaning
// of records already saved.
enum OVNSignType : std::int64_t {
  OVNSignTypeNotSigned = 0,
  OVNSignTypeNotAvailable = 1,
  OVNSignTypeOrvane = 2,
  OVNSignTypeOrvaneAlternate = 3,
  OVNSignTypeApple = 4,
  OVNSignTypeAppleDeveloper = 5,
  OVNSignTypeAdhoc = 6,
  OVNSignTypeOther = 7,
};

class OVNSigningInfo : public platform::foundation::Coded<OVNSigningInfo>,
                       public OVNGenericSerializableProtocol {
 public:
  static constexpr const char* kClassName = "OVNSigningInfo";
  static constexpr bool supportsSecureCoding() { return true; }

  OVNSigningInfo() = default;
  OVNSigningInfo(const OVNSigningInfo& other);

  bool isValid() const { return valid_; }
  void setIsValid(bool valid) { valid_ = valid; }
  std::int64_t lastStatusCode() const { return lastStatusCode_; }
  void setLastStatusCode(std::int64_t status) { lastStatusCode_ = status; }
  std::optional<std::string> lastError() const;
  void setLastError(std::optional<std::string> error);
  std::int64_t signType() const { return signType_; }
  void setSignType(std::int64_t type) { signType_ = type; }
  double calculationTime() const { return calculationTime_; }
  void setCalculationTime(double seconds) { calculationTime_ = seconds; }

  std::string signTypeName() const;
  bool signedByOrvane() const;
  bool signedByApple() const;
  bool signedByAppleDeveloper() const;

  // Virtual so that the base versions of description, serialize and isEqual include a subclass's
  // keys without being overridden themselves.
  virtual platform::foundation::Value::Dictionary dictionaryForReport() const;
  std::string description() const override;
  std::optional<platform::foundation::Data> serialize() const override;
  static std::shared_ptr<OVNSigningInfo> initWithSerializedData(
      const platform::foundation::Data& data);

  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<OVNSigningInfo> initWithCoder(platform::foundation::Decoder& decoder);
  bool isEqual(const platform::foundation::Object& other) const override;

 protected:
  // Both readers fill an existing record in place and return no result. The factories do the
  // checking: before the call for a property list, after it for a decoder.
  void decodeFields(platform::foundation::Decoder& decoder);
  void readSerialized(const platform::foundation::Value& dictionary);

 private:
  bool valid_ = false;
  std::int64_t lastStatusCode_ = 0;
  // Mutable so that the const lastError() can lock it. It guards lastError_ and none of the other
  // fields.
  mutable std::mutex lastErrorMutex_;
  std::optional<std::string> lastError_;
  // Held as an integer rather than the enum, so a number that the enum does not list survives
  // reading and writing unchanged.
  std::int64_t signType_ = OVNSignTypeNotSigned;
  double calculationTime_ = 0;
};

// Reads a property list of any format; nullopt when the bytes are none.
std::optional<platform::foundation::Value> signingRecordDictionary(
    const platform::foundation::Data& data);
