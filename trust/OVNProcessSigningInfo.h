/*
 * Declares a signing record that also carries a process id, which is 0 until it is set or read.
 */
#pragma once

// A signature check of a running process.

#include "trust/OVNSigningInfo.h"

class OVNProcessSigningInfo
    : public platform::foundation::Coded<OVNProcessSigningInfo, OVNSigningInfo> {
 public:
  static constexpr const char* kClassName = "OVNProcessSigningInfo";

  OVNProcessSigningInfo() = default;

  std::uint64_t pid() const { return pid_; }
  void setPid(std::uint64_t pid) { pid_ = pid; }

  platform::foundation::Value::Dictionary dictionaryForReport() const override;
  // Static, so it hides the base function of the same name: the class named in the call decides
  // which record type is built.
  static std::shared_ptr<OVNProcessSigningInfo> initWithSerializedData(
      const platform::foundation::Data& data);
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<OVNProcessSigningInfo> initWithCoder(
      platform::foundation::Decoder& decoder);

 private:
  // Unsigned here but archived as a signed 64-bit integer, so the casts in encoding and decoding
  // belong together.
  std::uint64_t pid_ = 0;
};
