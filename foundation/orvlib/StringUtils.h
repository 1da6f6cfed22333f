#pragma once
// System errors of the native library and the few text helpers it needs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvlib::string {

// The library's error category: name "OrvlibErrorCategory", message FormatSystemError(code).
const std::error_category& OrvlibErrorCategory();

// The calling thread's last system error number; read it right after the failing call.
int GetLastError();

[[noreturn]] void ThrowSystemError(int error, const std::string& text);
[[noreturn]] void ThrowSystemError(const std::string& text);

// "<platform text>(<number>)", no blank before the parenthesis.
std::string FormatSystemError(int error);

// "<text>: <platform text>(<number>)".
std::string FormatSystemErrorMessage(int error, const std::string& text);

bool IsNotFoundError(int error);

// Byte for byte both ways: paths are UTF-8 here.
std::string PathToUtf8(const std::filesystem::path& path);
std::filesystem::path Utf8ToPath(std::string_view text);

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool IsWhitespace(char c);

template <class Predicate>
std::string_view RightTrimmed(std::string_view text, Predicate isTrimmed) {
  std::size_t end = text.size();
  while (end > 0 && isTrimmed(text[end - 1])) {
    --end;
  }
  return text.substr(0, end);
}

// Separator predicate for Split: true for the one character given.
struct Is {
  char separator;
  constexpr bool operator()(char c) const { return c == separator; }
};

// The pieces between separators, empty pieces included (n separators give n + 1 pieces); an
// empty text gives no piece.
template <class Predicate>
std::vector<std::string> Split(std::string_view text, Predicate isSeparator) {
  std::vector<std::string> pieces;
  if (text.empty()) {
    return pieces;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isSeparator(text[i])) {
      pieces.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}
inline std::vector<std::string> Split(std::string_view text, char separator) {
  return Split(text, Is{separator});
}

bool StartsWith(std::string_view text, std::string_view prefix);

// Base-10 conversion of the whole text to a 32-bit signed integer; leading white space and a sign
// are accepted. An empty text, characters left over or a value outside the range give
// defaultValue.
std::int32_t ToInteger(std::string_view text, std::int32_t defaultValue);

}  // namespace orvlib::string
