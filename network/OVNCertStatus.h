#pragma once

// Two questions about a certificate chain (leaf first), each answered with a small status code:
// is it trusted for a TLS server (expired certificates allowed, no host name), and is it free of
// revocation (online or offline, optionally with an OCSP response the caller already holds).
// Class methods only; no state.
//
// Trust status: 0 trusted, 1 not trusted, 2 no trust object or no result, 3 invalid, 4 no policy
// or another error. Revocation status: 0 not revoked, 1 undetermined, 2 no revocation answer
// (or no trust object), 3 revoked.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/trust/Trust.h"

class OVNCertStatus {
 public:
  using Certificates = std::vector<platform::trust::Certificate>;

  static std::int32_t checkTrustStatus(const Certificates& certificates);
  static std::int32_t checkRevocationStatus(
      const Certificates& certificates, bool isOfflineCheck,
      const std::optional<platform::foundation::Data>& ocspResponseData);

  // The two mappings of the platform's trust result (a value above 7 counts as 7).
  static std::int32_t trustStatusForResult(platform::trust::TrustResultType result);
  static std::int32_t revocationStatusForResult(platform::trust::TrustResultType result);
};
