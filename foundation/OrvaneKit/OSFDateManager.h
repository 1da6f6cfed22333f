#pragma once

#include <memory>

#include "platform/foundation/Date.h"

namespace OrvaneKit {

// The clock seam: code depends on this interface so that a test can put a fixed clock in its place.
class OSFDateManagerProtocol {
 public:
  virtual ~OSFDateManagerProtocol() = default;
  virtual platform::foundation::Date date() = 0;
};

// The system clock. Stateless; any thread may call it.
class OSFDateManager : public OSFDateManagerProtocol {
 public:
  OSFDateManager() = default;

  // The process-wide default date manager, made once on first use.
  static std::shared_ptr<OSFDateManagerProtocol> getDefaultManager();

  platform::foundation::Date date() override;
};

}  // namespace OrvaneKit
