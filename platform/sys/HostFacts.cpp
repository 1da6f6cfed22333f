/*
 * Gathers the host's names, workgroup and local accounts by scanning small text files line by
 * line, and asks the resolver for the canonical name. Nothing is cached, so each call sees the
 * current files. A file that cannot be opened yields no lines and ends like one without the entry.
 */
#include "platform/sys/HostFacts.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <string_view>

#include "platform/sys/Paths.h"
#include "platform/sys/SystemInfo.h"

namespace platform::sys {

namespace {

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// A value of an environment-style file: quotes removed, backslash escapes resolved.
std::string shellValue(std::string_view raw) {
  std::string value = trim(raw);
  // Quotes go only as a matching pair, so a value that is a single quote character stays as it is.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The backslash is dropped and the next character kept as it is, so a\"b gives a"b; a
    // backslash at the very end stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

std::optional<std::string> prettyHostName() {
  std::ifstream in(path("/etc/machine-info"));
  for (std::string line; std::getline(in, line);) {
    const std::string t = trim(line);
    if (t.rfind("PRETTY_HOSTNAME=", 0) == 0) {
      // 16 is the length of "PRETTY_HOSTNAME=".
      std::string value = shellValue(std::string_view(t).substr(16));
      // A blank value does not end the search, so a later line can still supply the name.
      if (!trim(value).empty()) return value;
    }
  }
  return std::nullopt;
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string computerName() { return prettyHostName().value_or(hostName()); }

std::string localizedHostName() { return computerName(); }

std::optional<std::string> smbWorkgroup() {
  std::ifstream in(path("/etc/samba/smb.conf"));
  bool global = false;
  for (std::string line; std::getline(in, line);) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      // Each section header sets the flag anew, so entries before the first header are ignored and
      // a second [global] section counts too.
      global = lower(t) == "[global]";
      continue;
    }
    if (!global) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos || lower(trim(std::string_view(t).substr(0, eq))) != "workgroup") {
      continue;
    }
    std::string value = trim(std::string_view(t).substr(eq + 1));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::vector<std::string> hostNames() {
  std::vector<std::string> names;
  const std::string host = hostName();
  if (host.empty()) return names;
  names.push_back(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
    // The canonical name lives inside the resolver's list, so it is copied into names before owner
    // frees the list.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
    if (found->ai_canonname && host != found->ai_canonname) names.emplace_back(found->ai_canonname);
  }
  return names;
}

bool isLocalUser(const std::string& userName) {
  if (userName.empty()) return false;
  std::ifstream in(path("/etc/passwd"));
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the name directly: "ann" matches "ann:x:" but not "anna:x:". The size
    // test keeps that index inside the line.
    if (line.size() > userName.size() && line.compare(0, userName.size(), userName) == 0 &&
        line[userName.size()] == ':') {
      return true;
    }
  }
  return false;
}

}  // namespace platform::sys
