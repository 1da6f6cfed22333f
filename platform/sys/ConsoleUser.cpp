/*
 * Follows logind's records from seat to session to user: ACTIVE in the seat file names the session
 * file, whose USER, or else its UID resolved through the account database, gives the name. The
 * files are read afresh on each call.
 */
#include "platform/sys/ConsoleUser.h"

#include <pwd.h>
#include <sys/types.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/sys/Paths.h"

namespace platform::sys {

namespace {

// KEY=VALUE lines of a logind state file.
std::map<std::string, std::string> readRecord(const std::string& file) {
  std::map<std::string, std::string> record;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto equals = line.find('=');
    // The split is at the first equals sign, so A=B=C stores B=C under A; a repeated key keeps its
    // last value.
    if (equals == std::string::npos || equals == 0) continue;
    record[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return record;
}

// The session id becomes the last component of a path, so it must not be a directory reference or
// hold a slash.
bool isSafeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos;
}

}  // namespace

std::optional<std::string> consoleUser() {
  auto seat = readRecord(path("/run/systemd/seats/seat0"));
  auto active = seat.find("ACTIVE");
  if (active == seat.end() || !isSafeName(active->second)) return std::nullopt;
  auto session = readRecord(path("/run/systemd/sessions/" + active->second));
  if (session.empty()) return std::nullopt;
  auto sessionClass = session.find("CLASS");
  // This is a prefix match, and a session without CLASS passes.
  if (sessionClass != session.end() && sessionClass->second.rfind("greeter", 0) == 0) {
    return std::nullopt;
  }
  auto user = session.find("USER");
  if (user != session.end() && !user->second.empty()) return user->second;
  auto uid = session.find("UID");
  if (uid == session.end()) return std::nullopt;
  try {
    // stoul throws on text that is not a number or is out of range; the catch below turns that
    // into nullopt.
    const uid_t id = static_cast<uid_t>(std::stoul(uid->second));
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(id, &entry, buffer, sizeof buffer, &found) == 0 && found) {
      return std::string(found->pw_name);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace platform::sys
