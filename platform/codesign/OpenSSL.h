#pragma once

// Owning handles for the OpenSSL objects of the code-signing layer.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::codesign {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BIOFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct CMSFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;
using CMSPtr = std::unique_ptr<CMS_ContentInfo, CMSFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// A certificate shared between records; certificates are immutable once parsed.
using Certificate = std::shared_ptr<X509>;

Certificate shareCertificate(X509* owned);
Certificate certificateFromDER(const std::vector<std::uint8_t>& der);
std::vector<std::uint8_t> certificateDER(const X509* cert);

// The last OpenSSL error as text (empty when there is none); clears the queue.
std::string openSSLError();

}  // namespace platform::codesign
