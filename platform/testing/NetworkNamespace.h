#pragma once

// A network namespace for a test: a peer process made with unshare(CLONE_NEWNET) holds it, and
// `ip` runs inside it through nsenter. The peer is killed when the object goes (and when the test
// process dies). Making one needs root; where it cannot be made, available() is false and
// reason() says why, for GTEST_SKIP.

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::testing {

class NetworkNamespace {
 public:
  NetworkNamespace();
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool available() const { return pid_ > 0; }
  const std::string& reason() const { return reason_; }
  pid_t pid() const { return pid_; }
  // "/proc/<pid>/ns/net".
  std::string path() const;

  // Runs `ip <args>` inside the namespace; answers its exit status, with its standard output and
  // error in *output when given.
  int ip(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // Empty when tun and tap devices can be made in the namespace (/dev/net/tun is there), else why
  // not, for GTEST_SKIP.
  std::string tunUnavailableReason() const;

  // Like ip(), but a failure throws std::runtime_error with the command and its output.
  void mustIP(const std::vector<std::string>& args) const;

 private:
  pid_t pid_ = -1;
  std::string reason_;
};

}  // namespace platform::testing
