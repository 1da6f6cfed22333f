#pragma once
// The system's trusted root certificates, read once and kept for the life of the process.
// Every read and change of the kept list is serialised on one private lock.

#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <vector>

class OVNSystemKeychain {
 public:
  using Certificate = std::shared_ptr<X509>;
  using CertificateList = std::vector<Certificate>;

  // The kept list, read from the anchor bundle on first use; null when the bundle could not be
  // read or held no certificate (the next call then reads it again). A list handed out stays
  // valid for its holder after a refresh.
  static std::shared_ptr<const CertificateList> rootCAs();
  // Reads the bundle again and replaces the kept list.
  static void refreshRootCAs();

  // The PEM bundle the anchors come from, by the one rule of platform/trust (SystemAnchors.h):
  // OpenSSL's default certificate file, or the file named by its SSL_CERT_FILE variable. Tests
  // point it elsewhere, for the trust evaluation of the whole process too.
  static std::filesystem::path anchorCertificatesPath();
  static void setAnchorCertificatesPath(const std::filesystem::path& path);
};
