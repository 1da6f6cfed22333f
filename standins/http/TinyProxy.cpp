/*
 * Runs tinyproxy as a child process on a loopback port, with basic authentication when the options
 * ask for it. The constructor repeats a cycle of picking a port, writing the configuration,
 * launching and probing until the proxy accepts, and throws after ten failed attempts. The
 * destructor sends SIGTERM to a running proxy and waits for it to end.
 */
#include "standins/http/TinyProxy.h"

#include "platform/sys/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace standins::http {

namespace {}  // namespace

std::optional<std::string> TinyProxy::programPath() {
  for (const char* path : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (::access(path, X_OK) == 0) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

TinyProxy::TinyProxy(Options options) : options_(std::move(options)) {
  auto program = programPath();
  if (!program) {
    throw std::runtime_error("tinyproxy is not installed");
  }
  std::filesystem::create_directories(options_.directory);
  std::string config = options_.directory + "/tinyproxy.conf";
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The port is only free at this moment and may be lost before the proxy binds it, hence a new
    // one for each attempt.
    port_ = platform::sys::freeLoopbackPort();
    {
      std::ofstream out(config, std::ios::trunc);
      out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 200\n"
          << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << options_.directory
          << "/tinyproxy.log\"\nDisableViaHeader Yes\n";
      if (options_.basicAuth) {
        out << "BasicAuth " << options_.basicAuth->user << " " << options_.basicAuth->password
            << "\n";
      }
    }
    task_ = std::make_unique<platform::foundation::Task>();
    task_->setLaunchPath(*program);
    // -d keeps tinyproxy in the foreground, so the launched process is the one to watch and
    // signal.
    task_->setArguments({"-d", "-c", config});
    task_->setStandardOutput(platform::foundation::Task::Stream::nullDevice());
    task_->setStandardError(platform::foundation::Task::Stream::nullDevice());
    if (!task_->launch()) {
      throw std::runtime_error("tinyproxy cannot be started");
    }
    // Ready once it accepts; ended means it lost the port (or its configuration is bad).
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < bound) {
      if (platform::sys::loopbackAccepts(port_)) {
        return;
      }
      pollfd exited{task_->exitDescriptor(), POLLIN, 0};
      // Waits up to 20 ms between probes, and leaves the loop at once when the process has ended.
      if (::poll(&exited, 1, 20) > 0) {
        break;
      }
    }
    ::kill(task_->processIdentifier(), SIGKILL);
    // The old process must be gone before the next attempt replaces task_ and rewrites the
    // configuration.
    task_->waitUntilExit();
  }
  throw std::runtime_error("tinyproxy did not start listening");
}

TinyProxy::~TinyProxy() {
  if (task_ && task_->isRunning()) {
    ::kill(task_->processIdentifier(), SIGTERM);
  }
  if (task_) {
    task_->waitUntilExit();
  }
}

}  // namespace standins::http
