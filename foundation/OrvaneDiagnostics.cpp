/*
 * Turns a tag, a printf-style format and its arguments into one log line, and computes SHA-256
 * digests as binary or hexadecimal text. Span callers enter through write and C callers through a
 * va_list; both meet in writeLine, which tests for blanks, makes the message through a callback
 * and logs either the line or an error. A va_list is first read into typed arguments, guided by
 * the format alone, so both routes share one renderer. The hash functions share a caller-owned
 * sha256_ctx: sha256_init must run first, then sha256_update as often as needed, then
 * sha256_final.
 */
#include "foundation/OrvaneDiagnostics.h"

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "platform/foundation/UTF8.h"
#include "platform/log/Log.h"

namespace {

constexpr std::uint32_t kBlockSize = 64;

// The compression loop is optimised even in debug builds, where it would otherwise take
// tens of seconds over the large buffers that callers hash.
#if defined(__GNUC__) && !defined(__clang__)
#define SHA256_HOT __attribute__((optimize("O2")))
#else
#define SHA256_HOT
#endif
// Without optimisation a plain inline function stays a real call, so the attribute forces these
// small helpers into the compression loop.
#define SHA256_INLINE inline __attribute__((always_inline))

// n must lie between 1 and 31, because a shift by 32 bits is undefined. The callers here use 2 to
// 25.
SHA256_INLINE std::uint32_t rotr(std::uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

SHA256_INLINE std::uint32_t loadBigEndian32(const unsigned char* p) {
  // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
  // 0x80 or more would be shifted into the sign bit. The bytes 61 62 63 80 give 0x61626380 on any
  // host byte order.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void storeBigEndian32(std::uint32_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

void storeBigEndian64(std::uint64_t value, unsigned char* p) {
  // The high word goes first, so a bit count of 24 is stored as seven zero bytes and then 0x18.
  storeBigEndian32(static_cast<std::uint32_t>(value >> 32), p);
  storeBigEndian32(static_cast<std::uint32_t>(value), p + 4);
}

namespace log = platform::log;

constexpr std::string_view kFailedToCreateLog =
    "Failed to create log with format: %@; exception: %@";

// Messages follow the object-format rules, which know no privacy: every argument the format does
// not mark shows as it is. (The line itself marks both parts public.)
std::string publicFormat(std::string_view format) {
  std::string out;
  // The extra 16 bytes leave space for two inserted "{public}" marks of eight characters each; a
  // format with more just makes the string grow.
  out.reserve(format.size() + 16);
  for (std::size_t pos = 0; pos < format.size();) {
    if (format[pos] != '%') {
      out += format[pos++];
      continue;
    }
    const std::size_t start = pos;
    log::Conversion conversion;
    // parseConversion moves pos past the conversion it reads, so the loop needs no step of its own
    // here. The start is kept because the text is copied from there in either outcome.
    if (log::detail::parseConversion(format, pos, conversion) != log::FormatError::None) {
      out.append(format.substr(start));  // rendering reports the fault
      break;
    }
    out += '%';
    // "%%" takes no argument and gets no mark, and a privacy the format already states is kept.
    if (conversion.type != '%' && conversion.privacy == log::Privacy::Unmarked) {
      out += "{public}";
    }
    // Copies what followed the percent sign. For "%5d", start is 0 and pos is 3, so "5d" is
    // appended and the result is "%{public}5d".
    out.append(format.substr(start + 1, pos - start - 1));
  }
  return out;
}

std::string renderMessage(std::string_view format, std::span<const log::Argument> arguments) {
  return log::render(publicFormat(format), arguments);
}

// Reads the argument list the way printf would for this format. Throws std::invalid_argument
// for a conversion it cannot read safely, before reading past it.
std::vector<log::Argument> readArguments(std::string_view format, va_list list) {
  std::vector<log::Argument> arguments;
  // Takes the value by its exact type, so the casts below decide which kind of argument
  // makeArgument sees.
  const auto push = [&](auto value) { arguments.push_back(log::makeArgument(value)); };
  for (std::size_t pos = 0; pos < format.size();) {
    if (format[pos] != '%') {
      ++pos;
      continue;
    }
    log::Conversion c;
    if (const auto error = log::detail::parseConversion(format, pos, c);
        error != log::FormatError::None) {
      // Without a known type the position of the next argument is unknown too, so reading stops
      // here. Arguments collected so far are dropped with the vector.
      throw std::invalid_argument(std::string("format \"") + std::string(format) +
                                  "\": " + log::describeFormatError(error));
    }
    using L = log::Length;
    switch (c.type) {
      case '%':
        // Continues the outer loop, not the switch: "%%" consumes nothing from the list.
        continue;
      case 'd':
      case 'i':
        switch (c.length) {
          case L::hh:
            // Types narrower than int are promoted when passed through "...", so va_arg must ask
            // for int and the cast then narrows it. With "%hhd", 300 becomes 44.
            push(static_cast<signed char>(va_arg(list, int)));
            break;
          case L::h:
            push(static_cast<short>(va_arg(list, int)));
            break;
          case L::l:
            push(va_arg(list, long));
            break;
          case L::ll:
            push(va_arg(list, long long));
            break;
          case L::z:
            push(va_arg(list, ssize_t));
            break;
          case L::j:
            push(va_arg(list, std::intmax_t));
            break;
          case L::t:
            push(va_arg(list, std::ptrdiff_t));
            break;
          default:
            push(va_arg(list, int));
            break;
        }
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        switch (c.length) {
          case L::hh:
            push(static_cast<unsigned char>(va_arg(list, unsigned)));
            break;
          case L::h:
            push(static_cast<unsigned short>(va_arg(list, unsigned)));
            break;
          case L::l:
            push(va_arg(list, unsigned long));
            break;
          case L::ll:
            push(va_arg(list, unsigned long long));
            break;
          case L::z:
            push(va_arg(list, std::size_t));
            break;
          case L::j:
            push(va_arg(list, std::uintmax_t));
            break;
          case L::t:
            // The list is read with the signed type, then converted so that the value shows as
            // unsigned; on a 64-bit platform -1 becomes 18446744073709551615.
            push(static_cast<std::size_t>(va_arg(list, std::ptrdiff_t)));
            break;
          default:
            push(va_arg(list, unsigned));
            break;
        }
        break;
      case 'c':
        push(va_arg(list, int));
        break;
      case 's':
      case '@':
        push(va_arg(list, const char*));
        break;
      case 'p':
        push(va_arg(list, const void*));
        break;
      default:  // the floating conversions; parseConversion admits nothing else
        // A long double may be passed in a different place and size than a double, so reading the
        // wrong one would also misplace every later argument.
        if (c.length == L::L) {
          push(va_arg(list, long double));
        } else {
          push(va_arg(list, double));
        }
        break;
    }
  }
  return arguments;
}

// The message is made by `message`; a failure there becomes the error line.
template <class MakeMessage>
void writeLine(const std::optional<std::string>& tag, std::string_view format,
               MakeMessage message) {
  // Runs before the message is made, so a blank tag or format costs no rendering and leaves a
  // va_list unread. It also guards the *tag below.
  if (NSString::isNilOrWhiteSpace(tag) || NSString::isNilOrWhiteSpace(std::string(format))) {
    return;
  }
  std::string failure;
  try {
    // Made before the level is tested, so a format that cannot be rendered reaches the error line
    // even when default-level lines are switched off.
    const std::string text = message();
    const log::Log& handle = OrvaneLogger::diagnostics();
    if (handle.isEnabled(log::Level::Default)) {
      // The finished text is passed as an argument, not as a format, so a percent sign in it is
      // not parsed a second time.
      handle.log("%{public}@ : %{public}@", *tag, text);
    }
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  const log::Log& handle = OrvaneLogger::diagnostics();
  if (handle.isEnabled(log::Level::Error)) {
    // The faulty format is only an argument of the fixed error format, so its own conversions are
    // printed and not interpreted.
    const std::array<log::Argument, 2> fill{log::makeArgument(format), log::makeArgument(failure)};
    handle.error("%{public}@", renderMessage(kFailedToCreateLog, fill));
  }
}

// Nil for a null pointer or text that is not valid UTF-8.
std::optional<std::string> textFromUTF8(const char* text) {
  // Must come first, since building a string_view from a null pointer is undefined.
  if (text == nullptr) {
    return std::nullopt;
  }
  std::string_view view(text);
  if (!platform::foundation::isValidUTF8(view)) {
    return std::nullopt;
  }
  return std::string(view);
}

}  // namespace

namespace orvane::diagnostics_detail {

void write(const std::optional<std::string>& tag, std::string_view format,
           std::span<const platform::log::Argument> arguments) {
  // The callback refers to the caller's format and arguments without copying them; this works
  // because writeLine calls it before returning.
  writeLine(tag, format, [&] { return renderMessage(format, arguments); });
}

}  // namespace orvane::diagnostics_detail

void OrvaneDiagnosticsWithArguments(const std::optional<std::string>& tag,
                                    const std::optional<std::string>& format, va_list arguments) {
  if (!format) {
    return;
  }
  writeLine(tag, *format, [&] {
    va_list list;
    // Reading from a copy leaves the caller's list where it was, and the caller remains
    // responsible for ending it.
    va_copy(list, arguments);
    std::vector<log::Argument> read;
    try {
      read = readArguments(*format, list);
    } catch (...) {
      // Each va_copy needs its va_end in the same function, so the failing path ends the list
      // before passing the exception on to writeLine.
      va_end(list);
      throw;
    }
    va_end(list);
    return renderMessage(*format, read);
  });
}

extern "C" {

void orvane_vdiagnostics(const char* tag, const char* format, va_list arguments) {
  OrvaneDiagnosticsWithArguments(textFromUTF8(tag), textFromUTF8(format), arguments);
}

void orvane_diagnostics(const char* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  orvane_vdiagnostics(tag, format, arguments);
  va_end(arguments);
}

void disable_orvane_diagnostics(void) {}

const std::uint32_t sha256_h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

const std::uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Changes only ctx->h; the caller keeps the length counters. The message may be ctx->block itself,
// as in sha256_update and sha256_final. The sums rely on unsigned 32-bit arithmetic wrapping
// around.
SHA256_HOT void sha256_transf(sha256_ctx* ctx, const unsigned char* message,
                              std::int32_t block_count) {
  for (std::int32_t n = 0; n < block_count; ++n) {
    const unsigned char* block = message + static_cast<std::size_t>(n) * kBlockSize;
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
      w[t] = loadBigEndian32(block + 4 * t);
    }
    // Each later word depends on words 2, 7, 15 and 16 places before it, so the first 16 must be
    // loaded before this loop and the rest filled in ascending order.
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = ctx->h[0], b = ctx->h[1], c = ctx->h[2], d = ctx->h[3];
    std::uint32_t e = ctx->h[4], f = ctx->h[5], g = ctx->h[6], h = ctx->h[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[t] + w[t];
      const std::uint32_t t2 =
          (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's old value before that neighbour is
      // overwritten, and t1 and t2 were computed from the old values.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The result is added to the state and not stored over it, so every block depends on all
    // blocks before it.
    ctx->h[0] += a;
    ctx->h[1] += b;
    ctx->h[2] += c;
    ctx->h[3] += d;
    ctx->h[4] += e;
    ctx->h[5] += f;
    ctx->h[6] += g;
    ctx->h[7] += h;
  }
}

void sha256_init(sha256_ctx* ctx) {
  std::memcpy(ctx->h, sha256_h0, sizeof ctx->h);
  ctx->total_length = 0;
  ctx->pending_length = 0;
}

void sha256_update(sha256_ctx* ctx, const unsigned char* message, std::uint32_t length) {
  // Lets a null message with length 0 through, as orvane_diagnostics_digest may pass; memcpy must
  // not get a null pointer even for zero bytes.
  if (length == 0) {
    return;
  }
  const std::uint32_t room = kBlockSize - ctx->pending_length;
  const std::uint32_t copied = length < room ? length : room;
  std::memcpy(ctx->block + ctx->pending_length, message, copied);
  // Less than a full block is only stored. An exact fill goes on to be compressed, which keeps
  // pending_length at 63 or below between calls.
  if (ctx->pending_length + length < kBlockSize) {
    ctx->pending_length += length;
    return;
  }
  const std::uint32_t rest = length - copied;
  const std::uint32_t whole_blocks = rest / kBlockSize;
  const unsigned char* tail = message + copied;
  // The completed pending block must be compressed before the blocks that follow it and before its
  // buffer is reused for the tail. With 60 bytes pending and 100 new ones, 4 complete this block,
  // 64 are compressed straight from the message and 32 stay pending.
  sha256_transf(ctx, ctx->block, 1);
  sha256_transf(ctx, tail, static_cast<std::int32_t>(whole_blocks));
  const std::uint32_t left = rest % kBlockSize;
  std::memcpy(ctx->block, tail + static_cast<std::size_t>(whole_blocks) * kBlockSize, left);
  ctx->pending_length = left;
  // The extra one is the pending block. In the example above 128 is added, and 128 + 32 equals 60
  // + 100.
  ctx->total_length += (static_cast<std::uint64_t>(whole_blocks) + 1) * kBlockSize;
}

void sha256_final(sha256_ctx* ctx, unsigned char* digest) {
  // The 0x80 marker and the 8-byte length must fit behind the pending bytes.
  const std::uint32_t blocks = ctx->pending_length >= kBlockSize - 8 ? 2 : 1;
  // With 55 pending bytes, marker and length end exactly at 64. With 56 they no longer fit, so a
  // second block is used and the length stands at offsets 120 to 127.
  const std::uint32_t end = blocks * kBlockSize;
  // Clears the marker's position as well, so the marker has to be written afterwards.
  std::memset(ctx->block + ctx->pending_length, 0, end - ctx->pending_length);
  ctx->block[ctx->pending_length] = 0x80;
  // The length covers message bytes only, not the padding, and is counted in bits.
  const std::uint64_t bit_count = (ctx->total_length + ctx->pending_length) * 8;
  storeBigEndian64(bit_count, ctx->block + end - 8);
  // This leaves the padding mixed into the state, so the context needs sha256_init before it can
  // hash another message.
  sha256_transf(ctx, ctx->block, static_cast<std::int32_t>(blocks));
  for (int i = 0; i < 8; ++i) {
    storeBigEndian32(ctx->h[i], digest + 4 * i);
  }
}

void sha256(const unsigned char* message, std::uint32_t length, unsigned char* digest) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, message, length);
  sha256_final(&ctx, digest);
}

const char* orvane_diagnostics_srcbasename(const char* path) {
  if (path == nullptr) {
    return "";
  }
  const char* slash = std::strrchr(path, '/');
  // The result points into path and is valid only as long as path is. "a/b.cpp" gives "b.cpp", and
  // a path ending in a slash gives an empty text.
  return slash ? slash + 1 : path;
}

std::int32_t orvane_diagnostics_digest(char* out, std::uint32_t out_length, const void* data,
                                       std::int32_t data_length) {
  constexpr std::int32_t kDigestTextLength = 64;
  // Rejecting negative lengths here keeps the later cast to unsigned from turning them into huge
  // ones. Null data with length 0 is accepted and hashes as the empty message.
  if (data_length < 0 || (data == nullptr && data_length > 0)) {
    return kDigestTextLength;
  }
  unsigned char digest[32];
  sha256(static_cast<const unsigned char*>(data), static_cast<std::uint32_t>(data_length), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(kDigestTextLength) && i < out_length;
       ++i) {
    const unsigned char byte = digest[i / 2];
    // Two digits come from each byte, the high half first: 0xba gives "b" at the even position and
    // "a" at the odd one.
    out[i] = kHex[(i % 2 == 0) ? (byte >> 4) : (byte & 0x0f)];
  }
  return kDigestTextLength;
}

}  // extern "C"
