#pragma once

// The one set of OpenSSL helpers: owning handles of OpenSSL objects, digests, the error queue as
// text, and the release of a thread's OpenSSL state. Every layer that uses OpenSSL takes these
// instead of writing its own.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;

// How each OpenSSL type is freed.
template <typename T>
struct Free;
#define ORV_OPENSSL_FREE(Type, function)            \
  template <>                                       \
  struct Free<Type> {                               \
    void operator()(Type* p) const { function(p); } \
  }
ORV_OPENSSL_FREE(X509, X509_free);
ORV_OPENSSL_FREE(X509_REQ, X509_REQ_free);
ORV_OPENSSL_FREE(X509_STORE, X509_STORE_free);
ORV_OPENSSL_FREE(X509_STORE_CTX, X509_STORE_CTX_free);
ORV_OPENSSL_FREE(EVP_PKEY, EVP_PKEY_free);
ORV_OPENSSL_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
ORV_OPENSSL_FREE(EVP_MD_CTX, EVP_MD_CTX_free);
ORV_OPENSSL_FREE(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
ORV_OPENSSL_FREE(BIO, BIO_free_all);
ORV_OPENSSL_FREE(CMS_ContentInfo, CMS_ContentInfo_free);
#undef ORV_OPENSSL_FREE
template <>
struct Free<STACK_OF(X509)> {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

// An owned OpenSSL object: Owned<X509>, Owned<EVP_MD_CTX>, ...
template <typename T>
using Owned = std::unique_ptr<T, Free<T>>;

using X509Ptr = Owned<X509>;
using PKeyPtr = Owned<EVP_PKEY>;
using BIOPtr = Owned<BIO>;
using CMSPtr = Owned<CMS_ContentInfo>;
using X509StorePtr = Owned<X509_STORE>;
using X509StoreCtxPtr = Owned<X509_STORE_CTX>;
using X509StackPtr = Owned<STACK_OF(X509)>;

// A digest over pieces, streamed: Digest d(EVP_sha256()); d.update(...); d.final().
class Digest {
 public:
  explicit Digest(const EVP_MD* algorithm);
  bool ok() const { return ok_; }
  Digest& update(const void* data, std::size_t size);
  Digest& update(std::string_view piece) { return update(piece.data(), piece.size()); }
  Digest& update(const Bytes& piece) { return update(piece.data(), piece.size()); }
  // The digest; nothing when any step failed. The object is spent afterwards.
  std::optional<Bytes> final();

 private:
  Owned<EVP_MD_CTX> context_;
  bool ok_ = false;
};

// The digest of the pieces one after the other; empty when OpenSSL fails.
Bytes digest(const EVP_MD* algorithm, std::initializer_list<std::string_view> pieces);
Bytes digest(const EVP_MD* algorithm, const void* data, std::size_t size);
inline Bytes sha256(const Bytes& data) { return digest(EVP_sha256(), data.data(), data.size()); }
inline Bytes sha1(const Bytes& data) { return digest(EVP_sha1(), data.data(), data.size()); }

// The digest of the first `length` bytes of a file (read with pread); nothing when they cannot
// all be read.
std::optional<Bytes> digestOfPrefix(const EVP_MD* algorithm, int fd, std::uint64_t length);

// Lower-case hexadecimal of bytes.
std::string hex(const Bytes& bytes);

// A read-only memory BIO over bytes the caller keeps alive.
BIOPtr memoryBIO(const void* data, std::size_t size);

// The OpenSSL error queue as text ("; " between entries; empty when there is none); clears it.
std::string openSSLError();

// Frees OpenSSL's state of the calling thread (its error queue above all) when the thread ends,
// in its thread_local destructors (which the main thread runs at exit too). Cheap after the first
// call on a thread; the helpers above call it. OpenSSL frees the state of every other thread at
// its end itself.
void releaseThreadStateAtExit();

// OpenSSL's state lives as long as the process. Every program that links this library runs
// `orv_crypto_process_start` (ProcessStart.cpp) before its own constructors, which initialises
// OpenSSL without its clean-up at exit (OPENSSL_INIT_NO_ATEXIT). That clean-up assumes no other
// thread uses OpenSSL any more; here connection threads and workers still run while the process
// exits. It took OpenSSL's thread keys away, so a thread that ended after it lost its state (no
// destructor runs for a deleted key), which LeakSanitizer reported, and a thread inside OpenSSL
// meanwhile could have used freed tables. What OpenSSL holds stays reachable to the end, as the
// process-wide objects of this system do (docs/CODING.md).

}  // namespace platform::crypto
