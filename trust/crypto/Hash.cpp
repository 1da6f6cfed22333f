/*
 * Computes SHA-1 and SHA-256 side by side in one pass. The constructor mask decides which slots
 * get an OpenSSL context. Streams are cut into blocks by feed, which passes them to add_data, and
 * that offers the same bytes to both slots. The first rawdigest call for an algorithm closes its
 * slot and keeps the result, so bytes added later no longer count for that slot.
 */
#include "trust/crypto/Hash.h"

#include <openssl/evp.h>

#include <optional>
#include <stdexcept>

#include "platform/crypto/OpenSSL.h"
#include "trust/crypto/Exceptions.h"

namespace crypto {

bool parse_hash_algorithm(int value, hash_algo& out) {
  // Takes one identifier, not a mask: 6 (sha1 | sha256) falls through to default.
  switch (value) {
    case 1:
    case sha1:
    case sha256:
    case sha384:
      out = static_cast<hash_algo>(value);
      return true;
    default:
      return false;
  }
}

namespace {

struct one_hash {
  bool enabled = false;
  std::optional<platform::crypto::Digest> context;
  std::size_t digest_size = 0;
  std::string digest;  // empty until first asked for

  one_hash(bool enable, const EVP_MD* md) : enabled(enable) {
    // A disabled slot keeps no context; update skips it.
    if (!enabled) return;
    context.emplace(md);
    if (!context->ok()) {
      throw hash_exception("cannot initialise digest");
    }
    digest_size = static_cast<std::size_t>(EVP_MD_get_size(md));
  }

  void update(const void* data, std::size_t length) {
    // A finished digest stays as it was.
    if (enabled && digest.empty() && length > 0) {
      context->update(data, length);
    }
  }

  const std::string& finish() {
    if (digest.empty()) {
      const auto out = context ? context->final() : std::nullopt;
      // Insisting on the full size (20 or 32 bytes) means a stored digest is never empty, so
      // empty() can stand for "not finished yet".
      if (!out || out->size() != digest_size) {
        throw hash_exception("cannot finish digest");
      }
      digest.assign(out->begin(), out->end());
    }
    return digest;
  }
};

}  // namespace

struct hash::impl {
  one_hash sha1_slot;
  one_hash sha256_slot;
  explicit impl(int mask)
      : sha1_slot((mask & sha1) != 0, EVP_sha1()),
        sha256_slot((mask & sha256) != 0, EVP_sha256()) {}
};

hash::hash(int mask) : impl_(std::make_unique<impl>(mask)) {}

hash::~hash() = default;

void hash::add_data(const void* data, std::size_t length) {
  impl_->sha1_slot.update(data, length);
  impl_->sha256_slot.update(data, length);
}

void hash::feed(std::istream& in, std::ostream* out) {
  char block[block_size];
  // The last short read sets eofbit and failbit, but gcount still reports its bytes: 8193 bytes
  // arrive as 8192, then 1.
  while (in.good()) {
    in.read(block, sizeof block);
    std::streamsize n = in.gcount();
    if (n > 0) {
      if (out != nullptr) out->write(block, n);
      add_data(block, static_cast<std::size_t>(n));
    }
  }
}

void hash::add_stream(std::istream& in) { feed(in, nullptr); }

void hash::copy_stream(std::istream& in, std::ostream& out) { feed(in, &out); }

void hash::add_handle(int) { throw std::logic_error("Not implemented on Linux"); }

bool hash::is_algorithm_enabled(hash_algo algorithm) const {
  // Switching on int lets 1, which has no enumerator, be a case. 1 and 8 are known values without
  // a slot, hence false and not a throw.
  switch (static_cast<int>(algorithm)) {
    case sha1:
      return impl_->sha1_slot.enabled;
    case sha256:
      return impl_->sha256_slot.enabled;
    case 1:
    case sha384:
      return false;
    default:
      throw hash_exception("unknown algorithm: " + std::to_string(static_cast<int>(algorithm)));
  }
}

std::string hash::rawdigest(hash_algo algorithm) {
  if (!is_algorithm_enabled(algorithm)) {
    throw hash_exception("invalid algorithm: not enabled in constructor");
  }
  // Past the check above, algorithm can be just 2 or 4.
  one_hash& slot = algorithm == sha1 ? impl_->sha1_slot : impl_->sha256_slot;
  return slot.finish();
}

}  // namespace crypto
