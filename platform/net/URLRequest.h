#pragma once

// Requests and HTTP responses of the URL-session layer.

#include "platform/foundation/Data.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::net {

enum class URLRequestCachePolicy : std::uint64_t {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
};

// A header name in its canonical case: the first letter and every letter after "-" upper case,
// the rest lower case ("last-modified" -> "Last-Modified").
std::string canonicalHeaderName(const std::string& name);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT" and the two older forms) as seconds since 1970,
// read by the transfer library; nothing when the text is no date.
std::optional<std::int64_t> parseHTTPDate(const std::string& text);

// Header fields, names in canonical case, looked up without regard to case.
class HeaderFields {
 public:
  // Sets (replacing) the field; an empty value is kept as an empty field.
  void set(const std::string& name, const std::string& value);
  // Appends to an existing field with ", " (as repeated response headers combine).
  void add(const std::string& name, const std::string& value);
  void remove(const std::string& name);
  std::optional<std::string> value(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The body limit of data and upload tasks whose request sets none.
inline constexpr std::int64_t kDefaultMaximumResponseBodyLength = 16 * 1024 * 1024;

struct URLRequest {
  URLRequest() = default;
  explicit URLRequest(std::string u) : url(std::move(u)) {}

  std::string url;
  std::string httpMethod = "GET";
  HeaderFields headers;
  std::optional<foundation::Data> httpBody;
  // Time-out in seconds: the longest the connection may take, and the longest the transfer may
  // move less than 1 KiB a second (both directions together). Whole seconds after the connection.
  double timeoutInterval = 60;
  URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
  // The most bytes of response body the request takes, counted as they arrive (after content
  // decoding), with or without a Content-Length. One byte more stops the transfer: the task fails
  // with NSURLErrorDataLengthExceedsMaximum and hands over neither data nor file. -1: the task's
  // default, kDefaultMaximumResponseBodyLength for data and upload tasks (whose body is held in
  // memory), none for downloads.
  std::int64_t maximumResponseBodyLength = -1;

  void setValueForHTTPHeaderField(const std::string& value, const std::string& name) {
    headers.set(name, value);
  }
  std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const {
    return headers.value(name);
  }
};

struct HTTPURLResponse {
  std::string url;  // of the answer, after redirections
  std::int64_t statusCode = 0;
  HeaderFields allHeaderFields;
  std::int64_t expectedContentLength = -1;  // from Content-Length, -1 when unknown
  std::optional<std::string> MIMEType;

  std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const {
    return allHeaderFields.value(name);
  }
};

}  // namespace platform::net
