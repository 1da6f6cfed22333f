#pragma once

// The Debian proxy (tinyproxy) run in the foreground for one test, on 127.0.0.1, with Basic
// authentication when a credential is given. It cannot pick a port itself, so the harness picks a
// free one and tries again with another when it loses the port to someone else.

#include "standins/http/Auth.h"

#include "platform/foundation/Task.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace standins::http {

class TinyProxy {
 public:
  struct Options {
    std::string directory;  // for its configuration and log (made when missing)
    std::optional<Credential> basicAuth;
  };

  // The program's path, or nothing when it is not installed.
  static std::optional<std::string> programPath();

  // Starts the proxy and returns once it accepts connections; throws std::runtime_error when it
  // cannot be started.
  explicit TinyProxy(Options options);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The realm of its challenges.
  static constexpr const char* kRealm = "Tinyproxy";

 private:
  Options options_;
  std::unique_ptr<platform::foundation::Task> task_;
  std::uint16_t port_ = 0;
};

}  // namespace standins::http
