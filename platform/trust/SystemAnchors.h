#pragma once

// The system's anchor certificates: one rule for the whole product. They come from a PEM bundle:
// the path set by setSystemAnchorsPath (tests), else the file named by OpenSSL's SSL_CERT_FILE
// variable, else OpenSSL's default certificate file. Child processes follow the same rule
// through SSL_CERT_FILE.

#include <openssl/x509_vfy.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/trust/Certificate.h"

namespace platform::trust {

std::filesystem::path systemAnchorsPath();
// nullopt goes back to the environment and OpenSSL's default.
void setSystemAnchorsPath(std::optional<std::filesystem::path> path);

// The certificates of the bundle, read again whenever the file's size or modification time
// changed; empty when it cannot be read.
std::vector<Certificate> systemAnchorCertificates();

// The same certificates as an OpenSSL store, built once per reading of the bundle and shared by
// every evaluation that anchors in the system's certificates alone (stores are safe to share).
std::shared_ptr<X509_STORE> systemAnchorStore();

}  // namespace platform::trust
