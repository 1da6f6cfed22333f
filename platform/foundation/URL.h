#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// An absolute URL (RFC 3986 generic syntax: scheme ":" ["//" authority] path ["?" query]
// ["#" fragment]), as NSURL answers for http, https and file URLs. The text is kept as given;
// the accessors answer its parts, path, user and password percent-decoded.
class URL {
 public:
  // nullopt for text that is not an absolute URL (no scheme, a bad port, spaces or control
  // characters, a bad percent escape, an authority without host for http/https).
  static std::optional<URL> URLWithString(std::string_view text);
  // file:// URL of an absolute path (made absolute against the working folder otherwise);
  // isDirectory adds a trailing "/".
  static URL fileURLWithPath(std::string_view path, bool isDirectory = false);

  const std::string& absoluteString() const { return text_; }
  const std::string& scheme() const { return scheme_; }  // lower case
  // Host without the brackets of an IPv6 literal; nullopt when the URL has no authority.
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<int>& port() const { return port_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  // Percent-decoded path; "" when the URL has none.
  std::string path() const;
  const std::string& percentEncodedPath() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool isFileURL() const { return scheme_ == "file"; }
  // The last component of path(); "/" for the root; "" without a path.
  std::string lastPathComponent() const;
  // The extension of the last component without the dot; "" when it has none.
  std::string pathExtension() const;
  // The path with component appended (a "/" between them; percent-encoded where the path needs
  // it); query and fragment are kept.
  URL URLByAppendingPathComponent(std::string_view component, bool isDirectory = false) const;

  std::string description() const { return text_; }
  bool operator==(const URL& other) const { return text_ == other.text_; }

 private:
  URL() = default;
  std::string text_;
  std::string scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::optional<std::string> rawAuthority_;
};

}  // namespace platform::foundation
