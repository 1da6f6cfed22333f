/*
 * Stores header fields as a list that is searched in order and compared without regard to case, so
 * lookup, replacement and merging agree on which names are the same. Names are put into canonical
 * case when an entry is created, and dates go to curl's parser.
 */
#include "platform/net/URLRequest.h"

#include <curl/curl.h>

#include <cctype>

namespace platform::net {

namespace {

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7F can have, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parseHTTPDate(const std::string& text) {
  const time_t seconds = curl_getdate(text.c_str(), nullptr);
  if (seconds == -1) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds);
}

std::string canonicalHeaderName(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (auto& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // For "x-id" the hyphen sets the flag again, which gives "X-Id".
    upper = c == '-';
  }
  return out;
}

void HeaderFields::set(const std::string& name, const std::string& value) {
  // Removing first leaves one entry per name; a replaced field moves to the end of the list.
  remove(name);
  fields_.emplace_back(canonicalHeaderName(name), value);
}

void HeaderFields::add(const std::string& name, const std::string& value) {
  for (auto& [key, existing] : fields_) {
    if (sameName(key, name)) {
      // "a" followed by "b" becomes "a, b" in the first entry's place.
      existing += ", " + value;
      return;
    }
  }
  fields_.emplace_back(canonicalHeaderName(name), value);
}

void HeaderFields::remove(const std::string& name) {
  std::erase_if(fields_, [&](const auto& field) { return sameName(field.first, name); });
}

std::optional<std::string> HeaderFields::value(const std::string& name) const {
  for (const auto& [key, value] : fields_) {
    if (sameName(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace platform::net
