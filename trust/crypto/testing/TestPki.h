/*
 * Builds throwaway certificate hierarchies in memory with OpenSSL. MakeIdentity creates a key and
 * a certificate signed by the given issuer, or by itself for a root, so a chain is built from the
 * root downwards. The resulting Identity exports its certificate as PEM and signs data in the
 * Base64 form the verifier reads. Checked OpenSSL failures surface as exceptions, which stop the
 * test that needed the identity.
 */
#pragma once
// Keys and certificates made on the spot for the verifier tests.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

#include "trust/crypto/CryptoUtils.h"
#include "trust/crypto/Encoding.h"

namespace crypto::testing {

using crypto_utils::EvpPkey;
using crypto_utils::X509Ptr;

inline void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

struct Identity {
  EvpPkey key;
  X509Ptr certificate;

  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    Check(PEM_write_bio_X509(bio, certificate.Get()) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
  }

  // Base64 of a SHA-384 signature over the data.
  std::string sign(const std::string& data) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    Check(EVP_DigestSignInit(context, nullptr, EVP_sha384(), nullptr, key.Get()) == 1, "sign init");
    // With a null output buffer this call reports the largest possible signature size; the second
    // call writes the signature.
    Check(EVP_DigestSign(context, nullptr, &length,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1,
          "sign size");
    std::string raw(length, '\0');
    Check(EVP_DigestSign(context, reinterpret_cast<unsigned char*>(raw.data()), &length,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1,
          "sign");
    EVP_MD_CTX_free(context);
    // An ECDSA signature is DER-encoded and can be shorter than the reported maximum, so the
    // unused tail is cut off before encoding.
    raw.resize(length);
    return crypto::base64_encode(raw);
  }
};

// Offsets in seconds, 86400 to a day: the defaults span yesterday to tomorrow, and {-3 * 86400,
// -86400} describes a certificate that ran out a day ago.
struct Validity {
  long notBeforeSeconds = -86400;  // relative to now
  long notAfterSeconds = 86400;
};

enum class KeyKind { Ec, Rsa };

inline void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Gives the extension parser both certificates, since some values are computed from them: "hash"
  // takes the key identifier from the subject's public key.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "extension");
  // -1 appends. The certificate stores its own copy, so the extension is freed here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for a new key, signed by `issuer` (self-signed when null).
inline Identity MakeIdentity(const std::string& commonName, const Identity* issuer, bool ca,
                             Validity validity = {}, KeyKind kind = KeyKind::Ec) {
  Identity identity;
  identity.key.Reset(kind == KeyKind::Ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  Check(identity.key.IsValid(), "key generation");
  identity.certificate.Reset(X509_new());
  X509* certificate = identity.certificate.Get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the positive serial fits in eight DER bytes without a leading zero
  // byte.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(certificate), validity.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate), validity.notAfterSeconds);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* issuerCertificate = issuer != nullptr ? issuer->certificate.Get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  // Must precede the subject key identifier below, which is hashed from this key.
  X509_set_pubkey(certificate, identity.key.Get());
  AddExtension(certificate, issuerCertificate, NID_basic_constraints,
               ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(certificate, issuerCertificate, NID_key_usage,
               ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.Get() : identity.key.Get();
  // Signing comes last because the signature covers the fields and extensions set above.
  Check(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "X509_sign");
  return identity;
}

}  // namespace crypto::testing
