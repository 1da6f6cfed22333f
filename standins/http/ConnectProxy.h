#pragma once

// A small forward proxy for tests, on 127.0.0.1 at a port the system picks: CONNECT tunnels and
// plain requests in absolute form (forwarded with "Connection: close"), with the behaviours the
// Debian proxy cannot show: a Digest challenge, a 407 even after right credentials, and dropped
// connections.

#include "standins/http/Auth.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace standins::http {

class ConnectProxy {
 public:
  struct Options {
    std::optional<AuthScheme> scheme;  // no authentication when empty
    Credential credential;
    std::string realm = "test proxy";
    // Answer 407 to this many requests that carry the right credential, then let them through.
    int refuseWithCredential = 0;
    // Close every connection as soon as its request has been read.
    bool drop = false;
  };

  explicit ConnectProxy(Options options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request lines seen ("CONNECT 127.0.0.1:443 HTTP/1.1", ...), in order.
  std::vector<std::string> requests() const;
  int challengesSent() const { return challenges_; }
  int tunnelsOpened() const { return tunnels_; }

 private:
  void acceptLoop();
  void serve(int client);
  void track(int fd, bool add);

  Options options_;
  std::string nonce_ = "c0ffee0ddba11";
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> challenges_{0};
  std::atomic<int> tunnels_{0};
  mutable std::mutex mutex_;
  int refusalsLeft_ = 0;
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace standins::http
