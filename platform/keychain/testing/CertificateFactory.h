#pragma once

// Makes certificates for tests with OpenSSL: a key and a certificate signed by itself or by an
// issuer, with the subject attributes and serial number a test asks for.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain/Certificate.h"
#include "platform/keychain/Key.h"

namespace platform::keychain::testing {

struct MadeCertificate {
  std::shared_ptr<Key> privateKey;
  std::shared_ptr<Certificate> certificate;

  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate->x509());
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
};

// `subject` holds (short name or numeric OID, value) pairs in order, e.g. {{"CN", "a"}, {"O",
// "b"}}.
inline MadeCertificate makeCertificate(
    const std::vector<std::pair<std::string, std::string>>& subject, long serial,
    const MadeCertificate* issuer = nullptr, std::shared_ptr<Key> key = nullptr) {
  if (!key && Key::generate(KeyType::ECSECPrimeRandom, 256, &key) != errSecSuccess) {
    throw std::runtime_error("key generation failed");
  }
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->certificate->x509()) : name);
  X509_set_pubkey(x, key->evp());
  EVP_PKEY* signer = issuer ? issuer->privateKey->evp() : key->evp();
  if (X509_sign(x, signer, EVP_sha256()) <= 0) {
    X509_free(x);
    throw std::runtime_error("signing failed");
  }
  int n = i2d_X509(x, nullptr);
  Data der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  return MadeCertificate{key, Certificate::createWithData(der)};
}

}  // namespace platform::keychain::testing
