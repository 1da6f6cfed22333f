#include "platform/codesign/AuditToken.h"

#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform::codesign {

namespace {

constexpr std::uint32_t kTag = 0x4f564154;  // "OVAT"

std::optional<std::string> readProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The second number (effective id) of a "Uid:" or "Gid:" line of /proc/<pid>/status.
std::optional<std::uint32_t> effectiveId(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key, 0) == 0) {
      std::istringstream fields(line.substr(key.size()));
      std::uint32_t real = 0, effective = 0;
      if (fields >> real >> effective) {
        return effective;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  auto stat = readProcFile(pid, "stat");
  if (!stat) {
    return std::nullopt;
  }
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i < 22; ++i) {
    if (!(fields >> field)) {
      return std::nullopt;
    }
  }
  std::uint64_t start = 0;
  if (!(fields >> start)) {
    return std::nullopt;
  }
  return start;
}

std::optional<AuditToken> AuditToken::forPid(pid_t pid) {
  auto before = processStartTime(pid);
  auto status = before ? readProcFile(pid, "status") : std::nullopt;
  auto uid = status ? effectiveId(*status, "Uid:") : std::nullopt;
  auto gid = status ? effectiveId(*status, "Gid:") : std::nullopt;
  // The ids must come from the same process as the start time.
  if (!uid || !gid || processStartTime(pid) != before) {
    return std::nullopt;
  }
  return AuditToken{pid, *uid, *gid, *before};
}

std::optional<AuditToken> AuditToken::forSocketPeer(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
    return std::nullopt;
  }
  auto start = processStartTime(cred.pid);
  if (!start) {
    return std::nullopt;
  }
  return AuditToken{cred.pid, cred.uid, cred.gid, *start};
}

std::array<std::uint8_t, 32> AuditToken::bytes() const {
  std::uint32_t words[8] = {kTag,
                            static_cast<std::uint32_t>(uid),
                            static_cast<std::uint32_t>(gid),
                            static_cast<std::uint32_t>(startTime & 0xffffffffu),
                            static_cast<std::uint32_t>(startTime >> 32),
                            static_cast<std::uint32_t>(pid),
                            0,
                            0};
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), words, sizeof words);
  return out;
}

std::optional<AuditToken> AuditToken::fromBytes(const std::uint8_t* data, std::size_t length) {
  if (!data || length != 32) {
    return std::nullopt;
  }
  std::uint32_t words[8];
  std::memcpy(words, data, sizeof words);
  if (words[0] != kTag || static_cast<pid_t>(words[5]) <= 0) {
    return std::nullopt;
  }
  AuditToken token;
  token.uid = words[1];
  token.gid = words[2];
  token.startTime = (static_cast<std::uint64_t>(words[4]) << 32) | words[3];
  token.pid = static_cast<pid_t>(words[5]);
  return token;
}

}  // namespace platform::codesign
