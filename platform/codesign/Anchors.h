#pragma once

// The roots that count as the platform vendor's: a setting, the certificates (PEM or DER, one or
// more per file) in the folder "/Library/Orvane/CodeSigning/Anchors" under the root prefix. No
// root is built in.

#include "platform/codesign/OpenSSL.h"

#include <string>
#include <vector>

namespace platform::codesign {

inline constexpr const char* kVendorAnchorsFolder = "/Library/Orvane/CodeSigning/Anchors";

// The folder, resolved under the root prefix.
std::string vendorAnchorsDirectory();

// Every certificate of the folder's *.pem, *.crt, *.cer and *.der files; files that hold no
// certificate are skipped. Read on each call, so a changed setting takes effect at once.
std::vector<Certificate> loadVendorAnchors();
std::vector<Certificate> loadAnchorsFrom(const std::string& directory);

bool containsCertificate(const std::vector<Certificate>& set, const X509* cert);

}  // namespace platform::codesign
