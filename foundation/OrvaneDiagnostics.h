#pragma once

// Tagged diagnostics: one line "<tag> : <message>" in the "diagnostics" log category, from code
// with or without an object at hand; plus the helpers callers combine with it (the file name of
// a source path, a hexadecimal SHA-256 of a buffer) and the SHA-256 they rest on.

#include <array>
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log/Format.h"

namespace orvane::diagnostics_detail {
// Blank test, message, and the line (or the error line when the message cannot be made).
void write(const std::optional<std::string>& tag, std::string_view format,
           std::span<const platform::log::Argument> arguments);
}  // namespace orvane::diagnostics_detail

// Writes "<tag> : <message>" at the default level to the "diagnostics" category, the message
// made from the format and the arguments (printf conversions, "%@" for texts and objects; the
// format is checked against the arguments when the program is compiled). A tag or format that
// is empty or only white space writes nothing.
//
//   OrvaneDiagnostics("Preflight", "[%s:%u] %@", orvane_diagnostics_srcbasename(__FILE__),
//                     __LINE__, message);
template <class... A>
void OrvaneDiagnostics(const std::optional<std::string>& tag, platform::log::Format<A...> format,
                       A&&... args) {
  const std::array<platform::log::Argument, sizeof...(A)> arguments{
      platform::log::makeArgument(args)...};
  orvane::diagnostics_detail::write(tag, format.get(), arguments);
}

// The same with an argument list, as the C entry points hand it on: "%s" and "%@" take
// NUL-terminated UTF-8 texts. A format the list cannot be read by (an unknown conversion, "%n",
// "*" widths, positions) writes an error line instead of the tagged line.
void OrvaneDiagnosticsWithArguments(const std::optional<std::string>& tag,
                                    const std::optional<std::string>& format, va_list arguments);

extern "C" {

// The C entry points. A tag or format that is not valid UTF-8 counts as nil: nothing is written.
void orvane_diagnostics(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void orvane_vdiagnostics(const char* tag, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
// Takes and returns nothing and has no effect.
void disable_orvane_diagnostics(void);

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
