/*
 * Checks and splits absolute URL text into its parts, and builds new URLs by composing text and
 * parsing it again. URLWithString is the single parser: fileURLWithPath and
 * URLByAppendingPathComponent escape their input, join the pieces and hand the text back to it, so
 * the same rules hold for their results. The path is stored still escaped and is decoded on
 * request by path(), on which lastPathComponent and pathExtension build. User, password and host
 * are decoded once, while parsing.
 */
#include "platform/foundation/URL.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <vector>

namespace platform::foundation {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Characters that never appear unescaped in a URL.
bool isForbidden(unsigned char c) {
  // Takes in the space and the control characters at the low end, DEL and the bytes of non-ASCII
  // text at the high end; a URL holds these only as escapes.
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape stays as it is: "%41%zz" gives "A%zz", and "%4" is kept
    // because two digits must follow the sign.
    if (s[i] == '%' && i + 2 < s.size() + 0 && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Escapes everything a path cannot hold as it is (RFC 3986 pchar plus "/").
std::string percentEncodePath(std::string_view s) {
  static const std::string_view allowed = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // isalnum follows the locale, so the 0x80 test keeps bytes of non-ASCII text on the escaping
    // branch.
    if (std::isalnum(c) && c < 0x80) {
      out += ch;
    } else if (allowed.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      // "%" is not in the allowed set, so it lands here too: the input is taken literally, and
      // "a%20b" becomes "a%2520b".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<URL> URL::URLWithString(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (isForbidden(c)) return std::nullopt;
    if (c == '%' && !(i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])))
      return std::nullopt;
  }
  // The first colon decides, so "localhost:80" parses as scheme "localhost" with path "80". Empty
  // text has no colon and is refused before text[0] is read.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < colon; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }

  URL url;
  url.text_ = std::string(text);
  url.scheme_ = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    url.rawAuthority_ = std::string(authority);

    // The last "@" ends the user part and the first ":" within it starts the password: "u:p:q@h"
    // gives user "u" and password "p:q". Decoding comes after the split, so an escaped "%40" or
    // "%3A" does not act as a separator.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto sep = userinfo.find(':');
      url.user_ = percentDecode(userinfo.substr(0, sep));
      if (sep != std::string_view::npos) url.password_ = percentDecode(userinfo.substr(sep + 1));
    }
    std::string_view host = authority;
    std::string_view port;
    // Brackets are tested first, since the colons of an IPv6 literal would otherwise be taken for
    // the start of a port: "[::1]:8080" gives host "::1" and port "8080".
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
      if (host.empty()) return std::nullopt;
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    // An empty port, as in "h:", leaves port_ unset. At most five digits keep value well within an
    // int; "99999" gets that far and is then refused by the range test.
    if (!port.empty()) {
      if (port.size() > 5) return std::nullopt;
      int value = 0;
      for (char ch : port) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
        value = value * 10 + (ch - '0');
      }
      if (value > 65535) return std::nullopt;
      url.port_ = value;
    }
    if (!host.empty()) url.host_ = percentDecode(host);
  }
  if ((url.scheme_ == "http" || url.scheme_ == "https") && !url.host_) return std::nullopt;
  url.path_ = std::string(rest);
  return url;
}

URL URL::fileURLWithPath(std::string_view path, bool isDirectory) {
  std::string absolute(path);
  if (absolute.empty() || absolute.front() != '/') {
    std::vector<char> cwd(PATH_MAX);
    // When the working folder cannot be read, the path is taken from the root.
    std::string base = ::getcwd(cwd.data(), cwd.size()) ? cwd.data() : "/";
    if (base.back() != '/') base += '/';
    absolute = base + absolute;
  }
  if (isDirectory && absolute.back() != '/') absolute += '/';
  // Every character that could break the URL is escaped, so the text always parses.
  return *URLWithString("file://" + percentEncodePath(absolute));
}

std::string URL::path() const {
  std::string decoded = percentDecode(path_);
  // As NSURL answers: no trailing slash except for the root itself.
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  return decoded;
}

std::string URL::lastPathComponent() const {
  std::string p = path();
  if (p.empty() || p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string URL::pathExtension() const {
  std::string last = lastPathComponent();
  auto dot = last.rfind('.');
  // A dot at the start or the end makes no extension: ".profile" and "a." answer "", while
  // "a.tar.gz" answers "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
  return last.substr(dot + 1);
}

URL URL::URLByAppendingPathComponent(std::string_view component, bool isDirectory) const {
  // Starts from the escaped path_ rather than path(), so escapes already there are kept as they
  // are and only the component is encoded.
  std::string newPath = path_;
  if (newPath.empty() || newPath.back() != '/') newPath += '/';
  std::string encoded = percentEncodePath(component);
  // "?" and "#" are escaped by percentEncodePath; a leading "/" of the component is dropped.
  while (!encoded.empty() && encoded.front() == '/' && newPath.back() == '/') encoded.erase(0, 1);
  newPath += encoded;
  if (isDirectory && newPath.back() != '/') newPath += '/';

  std::string text = scheme_ + ":";
  if (rawAuthority_) text += "//" + *rawAuthority_;
  text += newPath;
  if (query_) text += "?" + *query_;
  if (fragment_) text += "#" + *fragment_;
  std::optional<URL> url = URLWithString(text);
  // If the rebuilt text does not parse, the caller gets an unchanged copy of this URL.
  return url ? *url : *this;
}

}  // namespace platform::foundation
