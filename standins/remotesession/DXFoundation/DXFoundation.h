#pragma once

// Stand-in of the sibling foundation framework: the identifier types its family shares.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

// A device's identifier in the remote-support network.
struct __attribute__((visibility("default"))) DXPortlineID {
  std::uint64_t rawValue = 0;
  friend auto operator<=>(const DXPortlineID&, const DXPortlineID&) = default;
};

// A user account's identifier in the remote-support network.
struct __attribute__((visibility("default"))) DXAccountID {
  std::uint64_t rawValue = 0;
  friend auto operator<=>(const DXAccountID&, const DXAccountID&) = default;
};

// A contact's identifier in the user's partner list.
struct __attribute__((visibility("default"))) DXPLContactID {
  std::uint64_t rawValue = 0;
  friend auto operator<=>(const DXPLContactID&, const DXPLContactID&) = default;
};

// A computer's identifier in the user's partner list.
struct __attribute__((visibility("default"))) DXPLComputerID {
  std::uint64_t rawValue = 0;
  friend auto operator<=>(const DXPLComputerID&, const DXPLComputerID&) = default;
};

// The family's translated texts number their placeholders "%1" to "%9"; this turns each into the
// positional string placeholder "%1$@" to "%9$@". A "%%" stays as it is (a percent sign), and a
// placeholder already positional ("%1$@") is left alone.
inline std::string stringByReplacingWFormatPlaceholders(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      out += "%%";
      ++i;
      continue;
    }
    if (c == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' &&
        !(i + 2 < text.size() && text[i + 2] == '$')) {
      out += '%';
      out += text[i + 1];
      out += "$@";
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}
