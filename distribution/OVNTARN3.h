#pragma once

// The distribution facade. Its update-cache certificate store (below) is a library of its own,
// `distribution_certs`, which the network layer's native HTTP client links; the facade's other
// class methods belong to the `distribution` library, which uses the network layer.

#include <vector>

#include "platform/trust/Certificate.h"

class OVNTARN3 {
 public:
  // The update caches' certificates, kept for the process and replaced whole by every call. The
  // native HTTP client trusts them for the requests of a session whose update-cache store flag is
  // set.
  static void setCurrentUpdateCacheCerts(std::vector<platform::trust::Certificate> certificates);
  // The certificates last set; empty when none were.
  static std::vector<platform::trust::Certificate> getCurrentUpdateCacheCerts();
};
