#pragma once

// The update caches' certificates, kept for the process: empty until first set, replaced whole
// by every set, never cleared. The native HTTP client trusts them for the requests of a session
// whose update-cache store flag is set; the distribution facade sets them
// (OVNTARN3::setCurrentUpdateCacheCerts hands its list here). The store lives below the facade
// so that the HTTP client needs nothing of `distribution`.

#include <vector>

#include "platform/trust/Certificate.h"

class OVNUpdateCacheCerts {
 public:
  // Replaces the list whole; safe against concurrent readers.
  static void setCurrentUpdateCacheCerts(std::vector<platform::trust::Certificate> certificates);
  // A copy of the certificates last set; empty when none were.
  static std::vector<platform::trust::Certificate> getCurrentUpdateCacheCerts();
};
