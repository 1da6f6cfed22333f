// TelemetryServer: the stand-in of the telemetry store as a program, for scripts and tests.
//
//   TelemetryServer --folder DIR [--port N] [--http | --cert CHAIN.pem --key KEY.pem]
//       [--journal FILE] [--force-status N]
//
// Once it accepts, it prints its port. It serves until SIGINT or SIGTERM.

#include <signal.h>

#include <iostream>
#include <stdexcept>

#include "standins/TelemetryServer/TelemetryServer.h"
#include "standins/http/IdentityFiles.h"

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
  try {
    standins::telemetry::Options options;
    std::string cert, key;
    std::optional<int> forced;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
        return argv[++i];
      };
      if (a == "--folder") {
        options.folder = value();
      } else if (a == "--port") {
        options.port = static_cast<std::uint16_t>(std::stoi(value()));
      } else if (a == "--http") {
        options.tls = false;
      } else if (a == "--cert") {
        cert = value();
      } else if (a == "--key") {
        key = value();
      } else if (a == "--journal") {
        options.journalFile = value();
      } else if (a == "--force-status") {
        forced = std::stoi(value());
      } else {
        throw std::runtime_error("unknown option " + a);
      }
    }
    if (options.folder.empty()) throw std::runtime_error("--folder is required");
    if (cert.empty() != key.empty()) throw std::runtime_error("--cert and --key go together");
    if (!cert.empty()) options.identity = standins::http::loadIdentity(cert, key);
    standins::telemetry::TelemetryServer server(std::move(options));
    if (forced) server.forceStatus(*forced, -1);
    server.start();
    std::cout << server.port() << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "TelemetryServer: " << e.what() << std::endl;
    return 2;
  }
}
