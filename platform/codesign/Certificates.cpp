/*
 * Wraps OpenSSL calls that convert certificates to and from DER and read their subject, extensions
 * and digest. Results are copied into standard containers and OpenSSL's temporary buffers are
 * freed here, so callers have nothing to release. Failures appear as null, empty or false results.
 */
#include "platform/codesign/Certificates.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace platform::codesign {

// Takes over the caller's reference: X509_free is the deleter, so the caller must not free the
// certificate as well.
Certificate shareCertificate(X509* owned) { return Certificate(owned, X509_free); }

Certificate certificateFromDER(const std::vector<std::uint8_t>& der) {
  // d2i_X509 advances the pointer it is given, hence the local copy.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    return nullptr;
  }
  return shareCertificate(cert);
}

std::vector<std::uint8_t> certificateDER(const X509* cert) {
  unsigned char* buf = nullptr;
  // Given a null buffer, i2d_X509 allocates one, which must go back through OPENSSL_free.
  int len = i2d_X509(cert, &buf);
  if (len <= 0) {
    return {};
  }
  std::vector<std::uint8_t> der(buf, buf + len);
  OPENSSL_free(buf);
  return der;
}

namespace {

ASN1_OBJECT* objectFor(const std::string& name) {
  // Short names first ("OU"), then dotted OIDs.
  return OBJ_txt2obj(name.c_str(), 0);
}

}  // namespace

std::vector<std::string> subjectValues(const X509* cert, const std::string& attribute) {
  std::vector<std::string> values;
  ASN1_OBJECT* obj = objectFor(attribute);
  if (!obj) {
    return values;
  }
  const X509_NAME* name = X509_get_subject_name(cert);
  int index = -1;
  // The search resumes after the given index, so -1 starts at the front. With OU at positions 2
  // and 3, index runs 2, 3, then -1 and the loop ends.
  while ((index = X509_NAME_get_index_by_OBJ(name, obj, index)) >= 0) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    unsigned char* utf8 = nullptr;
    // Converts from whichever string type the certificate uses. An empty value is kept; one that
    // cannot be converted is skipped.
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      values.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
      OPENSSL_free(utf8);
    }
  }
  ASN1_OBJECT_free(obj);
  return values;
}

std::optional<std::string> commonName(const X509* cert) {
  auto names = subjectValues(cert, "CN");
  if (names.empty()) {
    return std::nullopt;
  }
  return names.front();
}

bool hasExtension(const X509* cert, const std::string& oid) {
  // The 1 accepts dotted numbers only, unlike the 0 in objectFor, which also allows names.
  ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
  if (!obj) {
    return false;
  }
  bool found = X509_get_ext_by_OBJ(cert, obj, -1) >= 0;
  ASN1_OBJECT_free(obj);
  return found;
}

std::vector<std::uint8_t> certificateSHA1(const X509* cert) {
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha1(), digest.data(), &len) != 1) {
    return {};
  }
  // The buffer starts at the largest digest size and shrinks to the 20 bytes of SHA-1.
  digest.resize(len);
  return digest;
}

bool isSelfSigned(const X509* cert) {
  // OpenSSL may compute and cache these flags inside the certificate on first use, so its function
  // takes a non-const pointer.
  return (X509_get_extension_flags(const_cast<X509*>(cert)) & EXFLAG_SS) != 0;
}

bool allowsCodeSigning(const X509* cert) {
  auto flags = X509_get_extension_flags(const_cast<X509*>(cert));
  // A certificate whose extended usage lists only server authentication gets past this test and is
  // refused below.
  if (!(flags & EXFLAG_XKUSAGE)) {
    return true;
  }
  auto usage = X509_get_extended_key_usage(const_cast<X509*>(cert));
  return (usage & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
}

}  // namespace platform::codesign
