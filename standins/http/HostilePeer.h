#pragma once

// A loopback HTTP server that misbehaves on purpose (hostile_server.py, run with Debian's
// /usr/bin/python3): drips, endless heads and bodies, a gzip bomb, a Bearer challenge. The path
// picks the behaviour; the script lists them. What a real server such as nginx cannot be made to
// do, for the tests of the transport's time and memory bounds.

#include "platform/testing/PeerProcess.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace standins::http {

class HostilePeer {
 public:
  // Why the peer cannot run here (no /usr/bin/python3), or nothing.
  static std::optional<std::string> unavailableReason();

  // Starts the server on `address` (a loopback address); throws std::runtime_error when it does
  // not come up.
  explicit HostilePeer(const std::string& address = "127.0.0.1");
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<address>:<port>".
  std::string baseURL() const;

 private:
  std::string address_;
  std::unique_ptr<platform::testing::PeerProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace standins::http
