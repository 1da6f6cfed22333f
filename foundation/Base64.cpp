/*
 * Converts between bytes and Base64 text through two lookup tables, one for each direction. Both
 * functions size their malloc buffer for the largest possible result before they write, then
 * report the length really used through the optional outputLength. A failed allocation gives back
 * an empty buffer and leaves outputLength untouched.
 */
#include "foundation/Base64.h"

#include <cstring>
#include <limits>

namespace {

// Lies outside the 0 to 63 that real characters decode to, so it cannot be taken for a value.
constexpr std::uint8_t kSkip = 65;
// Must stay a multiple of 3, so that "=" padding can occur only at the very end and never at a
// line break.
constexpr std::size_t kInputBytesPerLine = 48;  // 64 output characters
constexpr std::size_t kCharactersPerLine = 64;

}  // namespace

const char base64EncodeLookup[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const std::uint8_t base64DecodeLookup[256] = {
#define X kSkip
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,   // 0x00
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,   // 0x10
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  62, X,  X,  X,  63,  // 0x20 + /
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, X,  X,  X,  X,  X,  X,   // 0x30 0-9
    X,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,  // 0x40 A-O
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, X,  X,  X,  X,  X,   // 0x50 P-Z
    X,  26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,  // 0x60 a-o
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, X,  X,  X,  X,  X,   // 0x70 p-z
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,   // 0x80
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X, X, X, X, X, X, X,
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X, X, X, X, X, X, X,
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X, X, X, X, X, X, X,
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X, X, X, X, X, X, X,
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X, X, X, X,
#undef X
};

// A length of -1 means that the input ends at a NUL; null input or a lower length counts as empty.
Base64Buffer<std::uint8_t> newBase64Decode(const char* input, ssize_t length,
                                           std::size_t* outputLength) {
  std::size_t inputLength = 0;
  if (input) inputLength = length == -1 ? std::strlen(input) : static_cast<std::size_t>(length);
  if (length < -1) inputLength = 0;

  // Every 4 characters give at most 3 bytes; at least one byte so that malloc answers a buffer.
  const std::size_t capacity = inputLength / 4 * 3 + 3;
  Base64Buffer<std::uint8_t> out(static_cast<std::uint8_t*>(std::malloc(capacity)));
  if (!out) return out;

  std::size_t i = 0;
  std::size_t j = 0;
  while (i < inputLength) {
    std::uint8_t group[4];
    std::size_t n = 0;
    while (i < inputLength && n < 4) {
      // Skipped characters, "=" and line breaks among them, do not count towards the four, so a
      // group may run across a line break.
      const std::uint8_t value = base64DecodeLookup[static_cast<unsigned char>(input[i++])];
      if (value != kSkip) group[n++] = value;
    }
    // n values give n - 1 bytes, and a single one gives none. "TWE=" has the values 19, 22 and 4,
    // which give the bytes 77 and 97, "Ma".
    if (n >= 2) out.get()[j++] = static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4));
    if (n >= 3) out.get()[j++] = static_cast<std::uint8_t>((group[1] << 4) | (group[2] >> 2));
    if (n >= 4) out.get()[j++] = static_cast<std::uint8_t>((group[2] << 6) | group[3]);
  }
  if (outputLength) *outputLength = j;
  return out;
}

Base64Buffer<char> newBase64Encode(const void* buffer, std::size_t length, bool separateLines,
                                   std::size_t* outputLength) {
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  if (!in) length = 0;
  const std::size_t groups = length / 3 + (length % 3 != 0);
  // Dividing by 5 leaves room for 4 characters per group, the line breaks and the final NUL
  // without overflow.
  if (groups > (std::numeric_limits<std::size_t>::max() - 1) / 5) return nullptr;
  std::size_t size = groups * 4;
  // For 50 bytes there are 17 groups, so 68 characters and one break of 2, 70 in all. For 48 bytes
  // the 2 are reserved but not used, as no break follows the last line.
  if (separateLines) size += size / kCharactersPerLine * 2;
  Base64Buffer<char> out(static_cast<char*>(std::malloc(size + 1)));
  if (!out) return out;

  char* o = out.get();
  std::size_t j = 0;
  std::size_t i = 0;
  // Without line breaks the whole input is one line and the outer loop runs once.
  const std::size_t lineLength = separateLines ? kInputBytesPerLine : length;
  while (i < length) {
    const std::size_t lineEnd = std::min(length, i + (lineLength ? lineLength : length));
    for (; i + 3 <= lineEnd; i += 3) {
      o[j++] = base64EncodeLookup[in[i] >> 2];
      o[j++] = base64EncodeLookup[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
      o[j++] = base64EncodeLookup[((in[i + 1] & 0x0F) << 2) | (in[i + 2] >> 6)];
      o[j++] = base64EncodeLookup[in[i + 2] & 0x3F];
    }
    if (i < lineEnd) {  // the final one or two bytes
      o[j++] = base64EncodeLookup[in[i] >> 2];
      if (i + 1 < lineEnd) {
        o[j++] = base64EncodeLookup[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        o[j++] = base64EncodeLookup[(in[i + 1] & 0x0F) << 2];
        o[j++] = '=';
      } else {
        o[j++] = base64EncodeLookup[(in[i] & 0x03) << 4];
        o[j++] = '=';
        o[j++] = '=';
      }
      i = lineEnd;
    }
    if (separateLines && i < length) {
      o[j++] = '\r';
      o[j++] = '\n';
    }
  }
  // The NUL has its own byte in the allocation and is not counted in outputLength.
  o[j] = '\0';
  if (outputLength) *outputLength = j;
  return out;
}
