/*
 * Runs a Python web-socket server as a child process and talks to it through the lines it prints.
 * The constructor blocks until the script reports its port, so a finished object has a port that
 * baseURL() can name. Later lines are read through the same process object, and the destructor
 * kills the child.
 */
#include "standins/http/WebSocketPeer.h"

#include "platform/foundation/Task.h"

#include <unistd.h>

#include <stdexcept>

namespace standins::http {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

std::optional<std::string> WebSocketPeer::unavailableReason() {
  if (::access(kPython, X_OK) != 0) {
    return std::string("Debian's /usr/bin/python3 is not installed");
  }
  platform::foundation::Task probe;
  probe.setLaunchPath(kPython);
  // Importing the module in a throwaway run of the same interpreter shows through the exit status
  // whether the server script could import it.
  probe.setArguments({"-c", "import websockets"});
  probe.setStandardOutput(platform::foundation::Task::Stream::nullDevice());
  probe.setStandardError(platform::foundation::Task::Stream::nullDevice());
  if (!probe.launch()) {
    return std::string("/usr/bin/python3 cannot be started");
  }
  probe.waitUntilExit();
  if (probe.terminationStatus() != 0) {
    return std::string("python3-websockets is not installed (scripts/setup installs it)");
  }
  return std::nullopt;
}

WebSocketPeer::WebSocketPeer(Options options) : options_(std::move(options)) {
  std::vector<std::string> arguments{ORV_WEBSOCKET_PEER_SCRIPT};
  if (options_.tlsDirectory) {
    arguments.insert(arguments.end(), {"--cert", *options_.tlsDirectory + "/server.pem", "--key",
                                       *options_.tlsDirectory + "/server-key.pem"});
  }
  process_ = std::make_unique<platform::testing::PeerProcess>(kPython, arguments);
  auto line = process_->waitForLine("PORT ");
  if (!line) {
    // A throw here skips ~WebSocketPeer, so the child is left to the destructor of process_.
    throw std::runtime_error("the web-socket peer did not start");
  }
  // "PORT " is five characters long, so "PORT 40123" gives 40123.
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
}

WebSocketPeer::~WebSocketPeer() { kill(); }

std::string WebSocketPeer::baseURL() const {
  return std::string(options_.tlsDirectory ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(port_);
}

std::optional<std::string> WebSocketPeer::waitForLine(const std::string& prefix,
                                                      std::chrono::milliseconds safetyNet) {
  return process_->waitForLine(prefix, safetyNet);
}

void WebSocketPeer::kill() {
  if (process_) {
    process_->kill();
  }
}

}  // namespace standins::http
