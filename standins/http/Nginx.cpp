/*
 * Runs nginx as a child process on ports picked just before each launch. The constructor writes a
 * configuration, launches the program and probes each address until all accept; when the process
 * ends early or 20 seconds pass, it kills it and tries again with new ports, ten times at most.
 * The destructor asks nginx to end and waits for it.
 */
#include "standins/http/Nginx.h"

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

namespace {

bool accepts(const std::string& address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  // Only the TCP handshake matters here: the socket is closed at once and no request is sent.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> Nginx::programPath() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(path, X_OK) == 0) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

Nginx::Nginx(Options options) : options_(std::move(options)) {
  auto program = programPath();
  if (!program) {
    throw std::runtime_error("nginx is not installed");
  }
  const std::string& dir = options_.directory;
  std::filesystem::create_directories(dir + "/logs");
  const std::string config = dir + "/nginx.conf";
  // A free port is not reserved, so another process can take it before nginx binds it. Each
  // attempt therefore picks all ports again and rewrites the configuration.
  for (int attempt = 0; attempt < 10; ++attempt) {
    ports_.clear();
    for (std::size_t i = 0; i < options_.addresses.size(); ++i) {
      ports_.push_back(platform::sys::freeLoopbackPort());
    }
    {
      // The inner block closes the stream, which flushes the file before nginx is launched to read
      // it.
      std::ofstream out(config, std::ios::trunc);
      // With no daemon and no master process, the launched process is itself the server, so its
      // process id and exit descriptor are the ones to signal and watch.
      out << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir
          << "/nginx.pid;\nerror_log " << dir << "/logs/error.log;\n"
          << "events { worker_connections 256; }\n"
          << "http {\n  access_log " << dir << "/logs/access.log;\n"
          << "  client_body_temp_path " << dir << "/t1;\n  proxy_temp_path " << dir
          << "/t2;\n  fastcgi_temp_path " << dir << "/t3;\n  uwsgi_temp_path " << dir
          << "/t4;\n  scgi_temp_path " << dir << "/t5;\n"
          << options_.servers(ports_) << "}\n";
    }
    task_ = std::make_unique<platform::foundation::Task>();
    task_->setLaunchPath(*program);
    task_->setArguments({"-p", dir, "-e", dir + "/logs/error.log", "-c", config});
    task_->setStandardOutput(platform::foundation::Task::Stream::nullDevice());
    task_->setStandardError(platform::foundation::Task::Stream::nullDevice());
    if (!task_->launch()) {
      throw std::runtime_error("nginx cannot be started");
    }
    // Ready once every address accepts; ended means it lost a port (or the configuration is
    // bad).
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < bound) {
      bool all = true;
      for (std::size_t i = 0; i < ports_.size() && all; ++i) {
        all = accepts(options_.addresses[i], ports_[i]);
      }
      if (all) {
        return;
      }
      // The poll is also the pause between probes: it waits up to 20 ms, but returns at once when
      // the process ends.
      pollfd exited{task_->exitDescriptor(), POLLIN, 0};
      if (::poll(&exited, 1, 20) > 0) {
        break;
      }
    }
    ::kill(task_->processIdentifier(), SIGKILL);
    task_->waitUntilExit();
  }
  throw std::runtime_error("nginx did not start listening (see " + dir + "/logs/error.log)");
}

Nginx::~Nginx() {
  if (task_ && task_->isRunning()) {
    ::kill(task_->processIdentifier(), SIGTERM);
  }
  if (task_) {
    task_->waitUntilExit();
  }
}

}  // namespace standins::http
