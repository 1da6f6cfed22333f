/*
 * Joins, tests and cuts URL text by plain character operations, without parsing, decoding or
 * validating it. The scheme tests are exact and case-sensitive, and the functions that cut a
 * scheme off call them first, because they then remove a fixed number of characters.
 */
#include "network/utilities/HttpStringUtils.h"

namespace utilities::HttpStringUtils {

namespace {

constexpr const char* kHttps = "https://";
constexpr const char* kHttp = "http://";
constexpr const char* kFile = "file:";

// "a//" becomes "a". Text that is empty or holds only slashes has no other character to find and
// comes back empty.
std::string withoutTrailingSlashes(std::string text) {
  const auto last = text.find_last_not_of('/');
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size();
}

}  // namespace

std::string join(const std::string& base, const std::string& part) {
  std::string result = withoutTrailingSlashes(base);
  const auto first = part.find_first_not_of('/');
  if (first == std::string::npos) return result;
  const auto last = part.find_last_not_of('/');
  result += '/';
  // For the part "/a/b/" first is 1 and last is 3, so three characters, "a/b", are appended;
  // slashes inside the part stay.
  result.append(part, first, last - first + 1);
  return result;
}

std::string join(const std::string& part) { return withoutTrailingSlashes(part); }

bool is_https_prefix(const std::string& text) { return text == kHttps; }
bool is_http_prefix(const std::string& text) { return text == kHttp; }
bool is_file_prefix(const std::string& text) { return text == kFile; }
bool is_https_url(const std::string& url) { return startsWith(url, kHttps); }
bool is_http_url(const std::string& url) { return startsWith(url, kHttp); }
bool is_file_url(const std::string& url) { return startsWith(url, kFile); }
bool is_http_or_https_url(const std::string& url) { return is_http_url(url) || is_https_url(url); }

std::string getStrippedOffPrefix(const std::string& url) {
  // 8 and 7 are the lengths of the two scheme constants and must change with them.
  if (is_https_url(url)) return url.substr(8);
  if (is_http_url(url)) return url.substr(7);
  return url;
}

std::string NarrowStringToPlatformString(const std::string& text) { return text; }

std::filesystem::path get_file_url_path(const std::string& url) {
  if (!is_file_url(url)) throw std::logic_error("Cannot convert url to path: not a file-url");
  return std::filesystem::path(std::u8string(url.begin() + 5, url.end()));
}

}  // namespace utilities::HttpStringUtils
