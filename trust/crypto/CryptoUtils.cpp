/*
 * Checks signed content with OpenSSL in two independent steps: a certificate chain against given
 * roots, and a SHA-384 signature against a public key. The list form joins its PEM texts and hands
 * them to the text form, which creates the OpenSSL objects, lets ValidateChain fill and run them,
 * and turns a nonzero code into an exception. Returning normally is the only sign of success. The
 * OpenSSL error queue is cleared on expected failures, so stale entries don't show up in later
 * calls on the thread.
 */
#include "trust/crypto/CryptoUtils.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "platform/crypto/OpenSSL.h"
#include "trust/crypto/Encoding.h"

namespace crypto_utils {
namespace {

using MemorySource = platform::crypto::BIOPtr;

MemorySource OpenMemory(const std::string& text) {
  MemorySource source(platform::crypto::memoryBIO(text.data(), text.size()));
  if (!source) {
    throw std::bad_alloc();
  }
  return source;
}

// Calls `take` with each certificate of the PEM text until the text has none left or `take`
// refuses one. Answers whether at least one was taken and the last one was not refused.
template <class Take>
bool ReadCertificates(const std::string& text, Take take) {
  MemorySource source = OpenMemory(text);
  bool any = false;
  for (;;) {
    // Each read goes on where the last one stopped in the source, and the new certificate belongs
    // to `take` from here on, even when it refuses it.
    X509* certificate = PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) {
      ERR_clear_error();  // the end of the text is reported as an error too
      // A text without a certificate answers false, so ValidateChain throws for empty roots and
      // also for empty intermediates.
      return any;
    }
    if (!take(certificate)) {
      return false;
    }
    any = true;
  }
}

// Answers 0 for a verified chain and a nonzero code otherwise; throws when one of the three texts
// cannot be loaded.
int ValidateChain(const std::string& certificate, const std::string& intermediatesText,
                  const std::string& rootsText, X509Store& store, X509StoreCtx& context,
                  X509Stack& intermediates) {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

  bool rootsLoaded = ReadCertificates(rootsText, [&](X509* root) {
    int added = X509_STORE_add_cert(store.Get(), root);
    // The store takes its own reference, so this one is released whether or not the add succeeded.
    X509_free(root);
    return added == 1;
  });
  if (!rootsLoaded) {
    throw std::runtime_error("Could not load root certificate for certificate chain verification");
  }

  bool intermediatesLoaded = ReadCertificates(intermediatesText, [&](X509* intermediate) {
    // Pushing adds no reference: the stack now owns the certificate and frees it with its other
    // elements. Only a failed push leaves it to be freed here.
    if (sk_X509_push(intermediates.Get(), intermediate) <= 0) {
      X509_free(intermediate);
      return false;
    }
    return true;
  });
  if (!intermediatesLoaded) {
    throw std::runtime_error(
        "Could not load intermediate certificate for certificate chain verification");
  }

  X509Ptr signer(X509_decode(certificate));
  if (!signer.IsValid()) {
    throw std::runtime_error("Failed to decode signature certificate");
  }

  // The intermediates go in as the untrusted list: they can link the signer to a root, but only
  // the store supplies trust anchors.
  if (X509_STORE_CTX_init(context.Get(), store.Get(), signer.Get(), intermediates.Get()) != 1) {
    ERR_clear_error();
    return 1;
  }
  if (X509_verify_cert(context.Get()) == 1) {
    return 0;
  }
  int error = X509_STORE_CTX_get_error(context.Get());
  ERR_clear_error();
  // Verification failed, so a recorded code of 0 is replaced by 1; the caller would take 0 for
  // success.
  return error != 0 ? error : 1;
}

}  // namespace

X509* X509_decode(const std::string& text) {
  MemorySource source = OpenMemory(text);
  X509* certificate = PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr);
  if (certificate == nullptr) {
    ERR_clear_error();
  }
  return certificate;
}

void verify_certificate_chain_lists(const std::string& certificate,
                                    const std::vector<std::string>& intermediates,
                                    const std::vector<crypto::root_cert>& roots) {
  // A line break between the texts: a file whose last line has no line break would otherwise
  // run into the next certificate's first line and hide it.
  std::string intermediatesText;
  for (const auto& text : intermediates) {
    intermediatesText += text;
    intermediatesText += '\n';
  }
  std::string rootsText;
  for (const auto& root : roots) {
    rootsText += root.pem;
    rootsText += '\n';
  }
  verify_certificate_chain(certificate, intermediatesText, rootsText);
}

void verify_certificate_chain(const std::string& certificate, const std::string& intermediatesText,
                              const std::string& rootsText) {
  X509Stack intermediates(sk_X509_new_null());
  if (!intermediates.IsValid()) {
    throw std::runtime_error("Could not construct stack for certificates");
  }
  X509Store store(X509_STORE_new());
  if (!store.IsValid()) {
    throw std::runtime_error("Could not construct certificate store");
  }
  // Declared last, so it is destroyed first, before the store and the stack it points to.
  X509StoreCtx context(X509_STORE_CTX_new());
  if (!context.IsValid()) {
    throw std::runtime_error("Could not construct certificate verification context");
  }

  int error = 0;
  try {
    error = ValidateChain(certificate, intermediatesText, rootsText, store, context, intermediates);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("verify_certificate_chain failed with Error: ") +
                             e.what());
  }
  // Tested outside the try block so that this message does not get the catch's prefix as well. An
  // expired certificate, OpenSSL code 10, ends in "error code: 10".
  if (error != 0) {
    throw std::runtime_error("verify_certificate_chain failed with error code: " +
                             std::to_string(error));
  }
}

void verify_signature(const std::string& data, const std::string& signature, EVP_PKEY* key) {
  const std::string raw = crypto::base64_decode(signature);
  platform::crypto::Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
  if (!context) {
    throw std::runtime_error("Failed to create digest context");
  }
  // Stays -1 when the key is null or a digest step fails, which leads to "Error verifying
  // signature" below; a plain mismatch gives 0 and "Bad signature".
  int result = -1;
  if (key != nullptr &&
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha384(), nullptr, key) == 1 &&
      EVP_DigestVerifyUpdate(context.get(), data.data(), data.size()) == 1) {
    result = EVP_DigestVerifyFinal(context.get(),
                                   reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  }
  ERR_clear_error();
  if (result == 1) {
    return;
  }
  if (result == 0) {
    throw std::runtime_error("Bad signature");
  }
  throw std::runtime_error("Error verifying signature");
}

}  // namespace crypto_utils
