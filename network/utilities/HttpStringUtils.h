#pragma once

// URL text helpers of the native HTTP client: joining a base URL and a path, scheme tests on the
// first characters, stripping the scheme, and the path of a "file:" URL.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace utilities::HttpStringUtils {

// The error a connection reports: its text is the decimal error code.
class LinuxHttpConnectionException : public std::runtime_error {
 public:
  explicit LinuxHttpConnectionException(int code)
      : std::runtime_error(std::to_string(code)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// `base` without its trailing "/", then, when `part` holds anything besides "/", one "/" and
// `part` without its leading and trailing "/".
std::string join(const std::string& base, const std::string& part);
// `part` without its trailing "/".
std::string join(const std::string& part);

bool is_https_prefix(const std::string& text);  // equals "https://"
bool is_http_prefix(const std::string& text);   // equals "http://"
bool is_file_prefix(const std::string& text);   // equals "file:"
bool is_https_url(const std::string& url);      // begins with "https://" (case-sensitive)
bool is_http_url(const std::string& url);       // begins with "http://"
bool is_file_url(const std::string& url);       // begins with "file:"
bool is_http_or_https_url(const std::string& url);

// `url` without a leading "https://" or "http://"; any other text unchanged.
std::string getStrippedOffPrefix(const std::string& url);
// The platform's text type is narrow text: a copy.
std::string NarrowStringToPlatformString(const std::string& text);
// The path made of the characters after "file:"; std::logic_error "Cannot convert url to path:
// not a file-url" for any other text.
std::filesystem::path get_file_url_path(const std::string& url);

}  // namespace utilities::HttpStringUtils
