/*
 * Runs a Python HTTP server script as a child process for the lifetime of one object. The
 * constructor passes it the address and blocks until it prints its port, from which baseURL is
 * built; the destructor kills it.
 */
#include "standins/http/HostilePeer.h"

#include <unistd.h>

#include <stdexcept>

namespace standins::http {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

std::optional<std::string> HostilePeer::unavailableReason() {
  if (::access(kPython, X_OK) != 0) {
    return std::string("Debian's /usr/bin/python3 is not installed");
  }
  return std::nullopt;
}

HostilePeer::HostilePeer(const std::string& address) : address_(address) {
  process_ = std::make_unique<platform::testing::PeerProcess>(
      kPython, std::vector<std::string>{ORV_HOSTILE_SERVER_SCRIPT, address});
  auto line = process_->waitForLine("PORT ");
  if (!line) {
    throw std::runtime_error("the hostile HTTP peer did not start");
  }
  // The line still has its five-character prefix: "PORT 8080" leaves "8080" to convert.
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
}

HostilePeer::~HostilePeer() {
  if (process_) {
    process_->kill();
  }
}

std::string HostilePeer::baseURL() const {
  return "http://" + address_ + ":" + std::to_string(port_);
}

}  // namespace standins::http
