#pragma once

// An independent web-socket server for tests: python3-websockets (run with Debian's
// /usr/bin/python3, whose modules a python3 earlier on PATH may not see) on 127.0.0.1, plain or
// with TLS from the test PKI. The client drives it with text commands (websocket_peer.py lists
// them); what it sees comes back as lines ("OPEN /path", "TEXT ...", "PONG", "CLOSED 1001 ...").

#include "platform/testing/PeerProcess.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace standins::http {

class WebSocketPeer {
 public:
  struct Options {
    // With TLS: the folder of TestTLS::writeFiles (server.pem, server-key.pem).
    std::optional<std::string> tlsDirectory;
  };
  // Why the peer cannot run here (no python3-websockets), or nothing.
  static std::optional<std::string> unavailableReason();

  // Starts the server; throws std::runtime_error when it does not come up.
  explicit WebSocketPeer(Options options);
  ~WebSocketPeer();
  WebSocketPeer(const WebSocketPeer&) = delete;
  WebSocketPeer& operator=(const WebSocketPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>" or "wss://...".
  std::string baseURL() const;
  // The next line that starts with `prefix` (lines before it are passed over).
  std::optional<std::string> waitForLine(
      const std::string& prefix, std::chrono::milliseconds safetyNet = std::chrono::seconds(30));
  // Kills the server at once: its connections drop without a close frame.
  void kill();

 private:
  Options options_;
  std::unique_ptr<platform::testing::PeerProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace standins::http
