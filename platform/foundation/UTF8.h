#pragma once

#include <cstddef>
#include <string_view>

namespace platform::foundation {

// True when s is well-formed UTF-8 (no stray continuation bytes, no truncated sequences, no
// overlong forms, no surrogates, nothing above U+10FFFF).
inline bool isValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = (c >= 0xC2 && c <= 0xDF)   ? 1
                        : (c >= 0xE0 && c <= 0xEF) ? 2
                        : (c >= 0xF0 && c <= 0xF4) ? 3
                                                   : 0;
    if (extra == 0 || i + extra >= s.size()) return false;
    auto next = static_cast<unsigned char>(s[i + 1]);
    // The second byte's range rules out overlong forms, surrogates and values above U+10FFFF.
    if ((c == 0xE0 && next < 0xA0) || (c == 0xED && next > 0x9F) || (c == 0xF0 && next < 0x90) ||
        (c == 0xF4 && next > 0x8F)) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace platform::foundation
