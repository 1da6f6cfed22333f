#pragma once

// Debian's nginx (nginx-light) run in the foreground for one test, on loopback addresses only,
// with the server blocks the test writes. It cannot pick its ports itself, so the harness picks
// free ones and starts again with others when it loses one to someone else.

#include "platform/foundation/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace standins::http {

class Nginx {
 public:
  struct Options {
    std::string directory;  // its configuration, logs and temporary files (made when missing)
    // One listening address per port the servers need ("127.0.0.1", "127.0.0.2", ...).
    std::vector<std::string> addresses;
    // The "server { ... }" blocks of the http block, given the picked ports (one per address,
    // in the same order).
    std::function<std::string(const std::vector<std::uint16_t>& ports)> servers;
  };

  // The program's path, or nothing when it is not installed.
  static std::optional<std::string> programPath();

  // Starts nginx and returns once every address accepts; throws std::runtime_error when it
  // cannot be started (its error log is in the directory).
  explicit Nginx(Options options);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  const std::vector<std::uint16_t>& ports() const { return ports_; }

 private:
  Options options_;
  std::unique_ptr<platform::foundation::Task> task_;
  std::vector<std::uint16_t> ports_;
};

}  // namespace standins::http
