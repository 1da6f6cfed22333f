#pragma once

// Tagged diagnostics: one line "<tag> : <message>" in the "diagnostics" log category, from code
// with or without an object at hand; plus the helpers callers combine with it (the file name of
// a source path, a hexadecimal SHA-256 of a buffer) and the SHA-256 they rest on.

#include <cstdint>

extern "C" {

// SHA-256 state. The total length is 64-bit, so messages of any practical size hash right.
struct sha256_ctx {
  std::uint64_t total_length;    // bytes of all blocks already compressed
  std::uint32_t pending_length;  // bytes waiting in `block`, 0 to 63
  unsigned char block[2 * 64];   // room for the two blocks the final padding may need
  std::uint32_t h[8];            // hash state
};

// The initial hash value and the 64 round constants of SHA-256.
extern const std::uint32_t sha256_h0[8];
extern const std::uint32_t sha256_k[64];

void sha256_init(sha256_ctx* ctx);
void sha256_update(sha256_ctx* ctx, const unsigned char* message, std::uint32_t length);
void sha256_final(sha256_ctx* ctx, unsigned char* digest);
void sha256(const unsigned char* message, std::uint32_t length, unsigned char* digest);
// Compresses `block_count` whole 64-byte blocks into the hash state; nothing for a count <= 0.
void sha256_transf(sha256_ctx* ctx, const unsigned char* message, std::int32_t block_count);

// The part of `path` after its last "/" (the path itself without one, "" for null). No copy.
const char* orvane_diagnostics_srcbasename(const char* path);

// Writes the 64 lower-case hexadecimal digits of SHA-256(data) into `out`, leaving out every
// position at or past `out_length`, with no terminating NUL; always returns 64. A negative
// length, or null data with a positive length, writes nothing.
std::int32_t orvane_diagnostics_digest(char* out, std::uint32_t out_length, const void* data,
                                       std::int32_t data_length);

}  // extern "C"
