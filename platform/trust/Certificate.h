#pragma once

// Certificates as the trust layer hands them around: shared, immutable OpenSSL X509 objects.

#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/foundation/Data.h"

namespace platform::trust {

using Certificate = std::shared_ptr<X509>;

// Takes a reference of its own (X509_up_ref); null for null.
Certificate retainCertificate(X509* certificate);
// Null unless the bytes are exactly one DER certificate.
Certificate certificateFromDER(const foundation::Data& der);
foundation::Data certificateDER(const Certificate& certificate);
foundation::Data certificateSHA256(const Certificate& certificate);

// Every certificate of a PEM bundle, in file order; empty when the file cannot be read.
std::vector<Certificate> readCertificateBundle(const std::filesystem::path& path);

}  // namespace platform::trust
