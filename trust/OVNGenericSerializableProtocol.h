#pragma once

#include "platform/foundation/Data.h"

#include <optional>

// A record that turns into a binary property-list blob and back (the reverse is each class's
// static initWithSerializedData).
class OVNGenericSerializableProtocol {
 public:
  virtual ~OVNGenericSerializableProtocol() = default;
  // The report dictionary as a binary property list; nullopt when it cannot be written.
  virtual std::optional<platform::foundation::Data> serialize() const = 0;
};
