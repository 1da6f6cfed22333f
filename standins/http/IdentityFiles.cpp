/*
 * Reads a certificate chain and a private key from two PEM files into one identity, checking only
 * at the end that both parts were found.
 */
#include "standins/http/IdentityFiles.h"

#include "platform/codesign/OpenSSL.h"

#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace standins::http {

platform::codesign::Identity loadIdentity(const std::string& chainPath,
                                          const std::string& keyPath) {
  platform::codesign::Identity identity;
  if (std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(chainPath.c_str(), "r"), std::fclose); f) {
    // Each call reads the next certificate, so the chain keeps the file's order; null, at the end
    // or on a parse error, ends the loop.
    while (X509* cert = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) {
      identity.chain.push_back(platform::codesign::shareCertificate(cert));
    }
  }
  if (std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(keyPath.c_str(), "r"), std::fclose); f) {
    if (EVP_PKEY* key = PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr)) {
      identity.key.reset(key, EVP_PKEY_free);
    }
  }
  if (identity.chain.empty() || !identity.key) {
    throw std::runtime_error("cannot read the certificate chain " + chainPath + " or the key " +
                             keyPath);
  }
  return identity;
}

}  // namespace standins::http
