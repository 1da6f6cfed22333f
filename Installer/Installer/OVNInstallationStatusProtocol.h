#pragma once

// An installer status service the application may follow besides the daemon: its progress, its
// most recent exception and whether its proxy still reaches it. Nothing in the system offers one
// yet; the controller's operations on it act only when one is set.

#include <cstdint>
#include <memory>

#include "platform/foundation/Object.h"

class OVNInstallationStatusProtocol {
 public:
  virtual ~OVNInstallationStatusProtocol() = default;
  virtual std::int64_t getProgress() = 0;
  virtual platform::foundation::ObjectPtr recentException() = 0;
  virtual bool isProxyValid() = 0;
  virtual void shutdownService() = 0;
};
