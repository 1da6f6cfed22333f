#pragma once

// A signing identity: a private key and its certificate chain (leaf first).

#include "platform/codesign/OpenSSL.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::codesign {

struct Identity {
  std::shared_ptr<EVP_PKEY> key;
  std::vector<Certificate> chain;  // leaf first, then its issuers

  // Reads a PEM file holding the private key and the certificates. The leaf is the certificate
  // that matches the key; the others are ordered by issuer. Answers nullopt with a reason.
  static std::optional<Identity> load(const std::string& pemPath, std::string* error = nullptr);

  // The team identifier: the leaf's organisational unit, when it has one.
  std::optional<std::string> teamIdentifier() const;
};

// Orders certificates leaf first, each followed by its issuer, starting from `leaf`.
std::vector<Certificate> orderChain(const Certificate& leaf, std::vector<Certificate> pool);

}  // namespace platform::codesign
