/*
 * Turns OpenSSL's digests, memory BIOs and error queue into values that report failure through an
 * empty result. Digest carries one success flag from its constructor through update to final, so
 * callers can chain updates and test once at the end. The digest functions are built on that
 * class, which like openSSLError also arranges the release of the thread's state.
 */
#include "platform/crypto/OpenSSL.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace platform::crypto {

void releaseThreadStateAtExit() {
  struct Release {
    ~Release() { OPENSSL_thread_stop(); }
  };
  static thread_local Release release;
  (void)release;
}

Digest::Digest(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new()) {
  releaseThreadStateAtExit();
  ok_ = context_ && algorithm && EVP_DigestInit_ex(context_.get(), algorithm, nullptr) == 1;
}

Digest& Digest::update(const void* data, std::size_t size) {
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(context_.get(), data, size) == 1;
  return *this;
}

std::optional<Bytes> Digest::final() {
  if (!ok_) return std::nullopt;
  // Cleared before finishing, so a second call returns nothing instead of finishing the same
  // context again.
  ok_ = false;
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), out.data(), &length) != 1) return std::nullopt;
  // The buffer has room for the largest digest and is cut to the real length, 32 bytes for
  // SHA-256.
  out.resize(length);
  return out;
}

Bytes digest(const EVP_MD* algorithm, std::initializer_list<std::string_view> pieces) {
  Digest d(algorithm);
  for (const auto piece : pieces) d.update(piece);
  return d.final().value_or(Bytes{});
}

Bytes digest(const EVP_MD* algorithm, const void* data, std::size_t size) {
  return digest(algorithm, {std::string_view(static_cast<const char*>(data), size)});
}

std::optional<Bytes> digestOfPrefix(const EVP_MD* algorithm, int fd, std::uint64_t length) {
  Digest d(algorithm);
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t offset = 0;
  while (offset < length) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - offset));
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before length was reached, so no digest of a shorter prefix is
    // passed off as the one asked for. A short read just advances the offset.
    if (n <= 0) return std::nullopt;
    d.update(buf.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return d.final();
}

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

BIOPtr memoryBIO(const void* data, std::size_t size) {
  // OpenSSL takes the length as an int and treats a negative one as a request to measure a string,
  // so larger sizes are refused before the cast.
  if (size > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BIOPtr(BIO_new_mem_buf(data, static_cast<int>(size)));
}

std::string openSSLError() {
  releaseThreadStateAtExit();
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

}  // namespace platform::crypto
