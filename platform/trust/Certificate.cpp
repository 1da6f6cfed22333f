#include "platform/trust/Certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace platform::trust {

namespace {

// Certificates are shared between threads (the system anchors by every evaluation). OpenSSL
// fills a certificate's cached extension facts on first use; doing it once here, before the
// certificate is shared, leaves nothing to fill while two evaluations read it.
Certificate Prepared(Certificate certificate) {
  if (certificate) X509_check_purpose(certificate.get(), -1, 0);
  return certificate;
}

}  // namespace

Certificate retainCertificate(X509* certificate) {
  if (certificate == nullptr) return nullptr;
  X509_up_ref(certificate);
  return Prepared(Certificate(certificate, X509_free));
}

Certificate certificateFromDER(const foundation::Data& der) {
  const unsigned char* p = der.data();
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (certificate == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  Certificate shared(certificate, X509_free);
  if (p != der.data() + der.size()) return nullptr;  // trailing bytes
  return Prepared(std::move(shared));
}

foundation::Data certificateDER(const Certificate& certificate) {
  if (!certificate) return {};
  unsigned char* out = nullptr;
  const int length = i2d_X509(certificate.get(), &out);
  if (length <= 0) return {};
  foundation::Data der(out, out + length);
  OPENSSL_free(out);
  return der;
}

foundation::Data certificateSHA256(const Certificate& certificate) {
  if (!certificate) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) return {};
  return foundation::Data(digest, digest + length);
}

std::vector<Certificate> readCertificateBundle(const std::filesystem::path& path) {
  std::vector<Certificate> list;
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!file) {
    ERR_clear_error();
    return list;
  }
  while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    list.push_back(Prepared(Certificate(certificate, X509_free)));
  }
  ERR_clear_error();
  return list;
}

}  // namespace platform::trust
