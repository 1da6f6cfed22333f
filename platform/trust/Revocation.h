#pragma once

// Revocation status of one certificate: attached OCSP responses first, then (when the network
// may be used) the OCSP responder the certificate names, then its CRL. Every answer is checked:
// OCSP responses against the chain and the anchors, CRLs against the issuer's key; a fetch is
// bounded in time and size.

#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"

namespace platform::trust::detail {

enum class RevocationAnswer { None, Good, Revoked };

struct RevocationQuery {
  X509* certificate = nullptr;
  X509* issuer = nullptr;
  STACK_OF(X509) * chain = nullptr;  // every certificate of the chain (response signers)
  X509_STORE* anchors = nullptr;     // what a responder's certificate must chain to
  const std::vector<foundation::Data>* attachedResponses = nullptr;
  bool ocsp = true;
  bool crl = true;
  bool preferCRL = false;
  bool network = true;
  std::chrono::milliseconds timeout{10000};
};

// `reason` gets a few words on why there is no answer, or where it came from.
RevocationAnswer checkRevocation(const RevocationQuery& query, std::string* reason);

}  // namespace platform::trust::detail
