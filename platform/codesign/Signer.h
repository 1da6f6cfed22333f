#pragma once

// Signing a file or a bundle in place.

#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Identity.h"
#include "platform/codesign/Status.h"

#include <optional>
#include <string>

namespace platform::codesign {

struct SigningOptions {
  std::string identifier;
  // No identity: an ad-hoc signature (no signer, flag kCodeFlagAdhoc).
  std::optional<Identity> identity;
  // Code flags to record, e.g. kCodeFlagRuntime.
  std::uint32_t flags = 0;
  // A property list dictionary (XML or binary).
  std::optional<Bytes> entitlements;
  // Default: derived from the identity (see defaultDesignatedRequirement).
  std::optional<std::string> designatedRequirement;
};

// Signs a file, or a bundle through its main executable after writing its resource manifest.
// A signature already present is replaced. The file is rewritten through a temporary file and a
// rename, so a running program can sign itself and a failure leaves the old file whole.
Status sign(const std::string& path, const SigningOptions& options, std::string* error = nullptr);

// The designated requirement a signature gets when none is given: none for ad-hoc code; for a
// chain through a developer-program intermediate, the identifier, "anchor apple generic", that
// intermediate's extension and the team; for a chain ending in a vendor root, the identifier and
// "anchor apple"; otherwise the identifier and the SHA-1 of the chain's root.
std::optional<std::string> defaultDesignatedRequirement(const std::string& identifier,
                                                        const std::optional<Identity>& identity);

}  // namespace platform::codesign
