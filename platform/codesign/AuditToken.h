#pragma once

// The identity of a peer process as it was when a connection was accepted: pid, effective user
// and group, and the process's start time. The start time tells a reused pid from the peer.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

namespace platform::codesign {

struct AuditToken {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // Start time of the process in clock ticks after boot (/proc/<pid>/stat, field 22).
  std::uint64_t startTime = 0;

  // The token of a running process, read from /proc; nullopt when there is no such process.
  static std::optional<AuditToken> forPid(pid_t pid);
  // The token of the peer of a connected Unix socket (SO_PEERCRED, then /proc for the start time).
  static std::optional<AuditToken> forSocketPeer(int fd);

  // 32 bytes, eight 32-bit words in host order: a tag, uid, gid, the start time (low word, high
  // word), pid, and two zero words. All-zero bytes mean "no token".
  std::array<std::uint8_t, 32> bytes() const;
  static std::optional<AuditToken> fromBytes(const std::uint8_t* data, std::size_t length);

  bool operator==(const AuditToken&) const = default;
};

// The start time of a process, nullopt when it does not exist.
std::optional<std::uint64_t> processStartTime(pid_t pid);

// The peer of a connection that can tell its audit token: the XPC connections implement it, so
// that every check of a peer keys on the token and never on the bare pid.
class AuditedConnection {
 public:
  virtual ~AuditedConnection() = default;
  virtual AuditToken auditToken() const = 0;
  virtual pid_t processIdentifier() const = 0;
};

}  // namespace platform::codesign
