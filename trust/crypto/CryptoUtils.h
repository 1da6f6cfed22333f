#pragma once
// The OpenSSL steps of signed-content verification.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "foundation/orvlib/Raii.h"
#include "trust/crypto/SignatureVerifier.h"

namespace crypto_utils {

struct X509StackTraits {
  using Handle = STACK_OF(X509) *;
  static constexpr Handle Invalid() noexcept { return nullptr; }
  static bool Close(Handle stack) noexcept {
    sk_X509_pop_free(stack, X509_free);
    return true;
  }
};
struct X509StoreTraits {
  using Handle = X509_STORE*;
  static constexpr Handle Invalid() noexcept { return nullptr; }
  static bool Close(Handle store) noexcept {
    X509_STORE_free(store);
    return true;
  }
};
struct X509StoreCtxTraits {
  using Handle = X509_STORE_CTX*;
  static constexpr Handle Invalid() noexcept { return nullptr; }
  static bool Close(Handle context) noexcept {
    X509_STORE_CTX_free(context);
    return true;
  }
};
struct X509Traits {
  using Handle = X509*;
  static constexpr Handle Invalid() noexcept { return nullptr; }
  static bool Close(Handle certificate) noexcept {
    X509_free(certificate);
    return true;
  }
};
struct EvpPkeyTraits {
  using Handle = EVP_PKEY*;
  static constexpr Handle Invalid() noexcept { return nullptr; }
  static bool Close(Handle key) noexcept {
    EVP_PKEY_free(key);
    return true;
  }
};

using X509Stack = orvlib::raii::RaiiWithInvalidValue<X509StackTraits>;
using X509Store = orvlib::raii::RaiiWithInvalidValue<X509StoreTraits>;
using X509StoreCtx = orvlib::raii::RaiiWithInvalidValue<X509StoreCtxTraits>;
using X509Ptr = orvlib::raii::RaiiWithInvalidValue<X509Traits>;
using EvpPkey = orvlib::raii::RaiiWithInvalidValue<EvpPkeyTraits>;

// Joins the texts in list order and checks the chain.
void verify_certificate_chain_lists(const std::string& certificate,
                                    const std::vector<std::string>& intermediates,
                                    const std::vector<crypto::root_cert>& roots);

// Returns when the certificate chains through the intermediates to one of the roots (the only
// trust anchors) at the current time; throws std::runtime_error otherwise.
void verify_certificate_chain(const std::string& certificate, const std::string& intermediates,
                              const std::string& roots);

// The first PEM certificate of the text, owned by the caller (X509_free), or null.
X509* X509_decode(const std::string& text);

// SHA-384 signature check; throws std::runtime_error "Bad signature" or "Error verifying
// signature".
void verify_signature(const std::string& data, const std::string& signature, EVP_PKEY* key);

}  // namespace crypto_utils
