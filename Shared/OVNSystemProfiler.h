#pragma once

// The system profile the compatibility check reads: the machine name ("architectureString"), the
// processor-type code of the running program ("architecture"), the product's OS version
// ("osMajorVersionNumber", "osMinorVersionNumber", from SystemVersion.plist under the root
// prefix) and the free MiB of the file system holding the root prefix ("availableSpace").

#include <memory>

#include "platform/foundation/Value.h"

class OVNSystemProfiler {
 public:
  virtual ~OVNSystemProfiler() = default;
  static std::shared_ptr<OVNSystemProfiler> sharedSystemProfiler();
  virtual platform::foundation::Value::Dictionary reportSystemInformation() const;
};
