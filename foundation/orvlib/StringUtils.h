#pragma once
// System errors of the native library and the few text helpers it needs.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace orvlib::string
