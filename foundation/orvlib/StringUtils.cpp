/*
 * Turns error numbers into exceptions and texts, and holds small conversions for paths and
 * numbers. Both throwing forms end in one exception class, whose text comes from the category and
 * so from FormatSystemError(); thrown and formatted errors therefore read alike.
 */
#include "foundation/orvlib/StringUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace orvlib::string {
namespace {

class OrvlibErrorCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "OrvlibErrorCategory"; }
  std::string message(int code) const override { return FormatSystemError(code); }
};

// std::system_error always appends ": <message>"; an error numbered 0 carries the text alone.
class OrvlibSystemError final : public std::system_error {
 public:
  // The text is fixed at construction: error 2 with "Reading x" gives "Reading x: <platform
  // text>(2)", error 0 gives "Reading x".
  OrvlibSystemError(int error, const std::string& text)
      : std::system_error(error, OrvlibErrorCategory(), text),
        description_(error == 0 ? text : std::string(std::system_error::what())) {}
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

}  // namespace

const std::error_category& OrvlibErrorCategory() {
  // One object for the whole process, since error categories are compared by address.
  static const OrvlibErrorCategoryImpl category;
  return category;
}

int GetLastError() { return errno; }

void ThrowSystemError(int error, const std::string& text) { throw OrvlibSystemError(error, text); }

void ThrowSystemError(const std::string& text) { ThrowSystemError(GetLastError(), text); }

std::string FormatSystemError(int error) {
  char buffer[256];
  // GNU strerror_r: returns either the buffer or a static text.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  std::string result(text);
  result += '(';
  result += std::to_string(error);
  result += ')';
  return result;
}

std::string FormatSystemErrorMessage(int error, const std::string& text) {
  return text + ": " + FormatSystemError(error);
}

bool IsNotFoundError(int error) { return error == ENOENT; }

std::string PathToUtf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path Utf8ToPath(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

bool IsWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr() clamps the length, so a text shorter than the prefix compares unequal instead of
  // failing; an empty prefix matches.
  return text.substr(0, prefix.size()) == prefix;
}

std::int32_t ToInteger(std::string_view text, std::int32_t defaultValue) {
  // A view need not end in a zero byte, which strtoll() relies on.
  const std::string copy(text);
  const char* begin = copy.c_str();
  char* end = nullptr;
  // strtoll() sets ERANGE but does not clear it, so an old value would reject a good number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // 2147483648 fits long long and is caught by the range test. The length test catches an embedded
  // zero byte: "12", a zero and "x" would otherwise pass as 12.
  if (end == begin || *end != '\0' || errno == ERANGE ||
      value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max() || copy.size() != std::strlen(begin)) {
    return defaultValue;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace orvlib::string
