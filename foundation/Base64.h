#pragma once

// The Base64 codec (standard alphabet, RFC 4648 section 4). Encoding can break the text into
// lines of 64 characters joined by CR LF; decoding is lenient: every byte outside the alphabet
// (padding, line breaks, blanks, anything else) is skipped, so decoding never fails.
//
// Both functions hand back a buffer from the C heap (malloc); the owner frees it with free(),
// which the returned unique_ptr does unless the caller releases it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct Base64FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Base64Buffer = std::unique_ptr<T, Base64FreeDeleter>;

// The alphabet and the decode table: an alphabet character maps to its 6-bit value, every other
// byte to 65 (skip).
extern const char base64EncodeLookup[65];
extern const std::uint8_t base64DecodeLookup[256];

// Decodes `length` bytes of `input` (-1: up to the terminating zero byte). The number of decoded
// bytes goes to *outputLength when it is given. A null input decodes to nothing. Null only when
// the buffer cannot be allocated.
Base64Buffer<std::uint8_t> newBase64Decode(const char* input, ssize_t length,
                                           std::size_t* outputLength);

// Encodes `length` bytes as a zero-terminated ASCII text, on lines of 64 characters separated
// by CR LF when separateLines is set (no line break after the last line). The text's length
// without the terminator goes to *outputLength when it is given. Null when the buffer cannot be
// allocated.
Base64Buffer<char> newBase64Encode(const void* buffer, std::size_t length, bool separateLines,
                                   std::size_t* outputLength);
