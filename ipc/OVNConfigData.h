#pragma once

// The envelope of every settings value that crosses between the product's programs and the
// configuration daemon. The value travels as a keyed archive with the value under "root", so a
// value of any property-list type, or no value at all, is one object of one class on the wire.
// Coded itself, the envelope is one entry: the archive under "Raw Payload".
//
// The archive is replaced as a whole, under a lock; an envelope may be read from any thread.

#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/Data.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class OVNConfigData : public platform::foundation::Coded<OVNConfigData> {
 public:
  static constexpr const char* kClassName = "OVNConfigData";
  static constexpr const char* kRawPayloadKey = "Raw Payload";

  // An envelope with no archive at all: its payload is nil.
  OVNConfigData() = default;
  // Archives the value (nil allowed) under "root".
  static std::shared_ptr<OVNConfigData> initWithPayload(
      const std::optional<platform::foundation::Value>& payload);

  // The value decoded afresh from the archive, allowing only property-list classes. Nil for a
  // nil value and for anything that does not decode: a missing or foreign archive, a value of
  // another class. Never throws.
  std::optional<platform::foundation::Value> payload() const;

  std::optional<platform::foundation::Data> rawPayload() const;
  void setRawPayload(std::optional<platform::foundation::Data> rawPayload);

  static bool supportsSecureCoding() { return true; }
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  // Reads "Raw Payload"; anything there but data leaves the archive nil.
  static std::shared_ptr<OVNConfigData> initWithCoder(platform::foundation::Decoder& decoder);

  std::string description() const override;
  bool isEqual(const Object& other) const override;

 private:
  mutable std::mutex m_;
  std::optional<platform::foundation::Data> rawPayload_;
};
