/*
 * Builds process identities from a pid or a connected socket and converts them to and from a fixed
 * 32-byte form. Both factories pair the pid with a start time and give no token when that cannot
 * be read. bytes and fromBytes must agree on the word order, as neither stores field names.
 */
#include "platform/codesign/AuditToken.h"

#include <sys/socket.h>

#include <cstring>

#include "platform/sys/Process.h"

namespace platform::codesign {

namespace {

constexpr std::uint32_t kTag = 0x4f564154;  // "OVAT"

}  // namespace

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  return platform::sys::processStartTicks(pid);
}

std::optional<AuditToken> AuditToken::forPid(pid_t pid) {
  // One record: the ids and the start time come from the same process.
  const auto record = platform::sys::processRecord(pid);
  if (!record) {
    return std::nullopt;
  }
  return AuditToken{pid, record->euid, record->egid, record->startTicks};
}

std::optional<AuditToken> AuditToken::forSocketPeer(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel reports pid 0 for a peer that is not visible in this pid namespace; such a peer
  // gets no token.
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
  // Copying lets data have any alignment.
  std::memcpy(words, data, sizeof words);
  // The nonzero tag makes all-zero input fail. The signed cast also refuses a word such as
  // 0xffffffff, which would be pid -1.
  if (words[0] != kTag || static_cast<pid_t>(words[5]) <= 0) {
    return std::nullopt;
  }
  AuditToken token;
  token.uid = words[1];
  token.gid = words[2];
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  token.startTime = (static_cast<std::uint64_t>(words[4]) << 32) | words[3];
  token.pid = static_cast<pid_t>(words[5]);
  return token;
}

}  // namespace platform::codesign
