#pragma once

// A UUID as an object of the system, so that it can stand in a Value and travel in keyed
// archives (class name "NSUUID", key "NS.uuidbytes": the 16 bytes).

#include <memory>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/UUID.h"

namespace platform::foundation {

class NSUUID final : public Coded<NSUUID> {
 public:
  static constexpr const char* kClassName = "NSUUID";

  explicit NSUUID(UUID uuid) : uuid_(uuid) {}
  const UUID& uuid() const { return uuid_; }

  // The UUID string.
  std::string description() const override { return uuid_.UUIDString(); }
  bool isEqual(const Object& other) const override;

  void encodeWithCoder(Coder& coder) const override;
  static std::shared_ptr<NSUUID> initWithCoder(Decoder& decoder);

 private:
  UUID uuid_;
};

}  // namespace platform::foundation
