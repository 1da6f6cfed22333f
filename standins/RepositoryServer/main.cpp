// RepositoryServer: the stand-in of the content network (or, with a certificate of another CA,
// of an update cache) as a program, for scripts and tests.
//
//   RepositoryServer --root DIR [--base-path /repo] [--port N] [--control-port N]
//       [--http | --cert CHAIN.pem --key KEY.pem] [--log FILE] [--faults FILE.json]
//       [--require-verification-authority] [--certificates DIR]
//
// Once it accepts, it prints two lines: the repository's base URL and the URL of its control
// port. It serves until SIGINT or SIGTERM.

#include <signal.h>

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "standins/RepositoryServer/RepositoryServer.h"
#include "standins/http/IdentityFiles.h"

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
  try {
    standins::repository::RepositoryServer::Options options;
    std::string cert, key;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
        return argv[++i];
      };
      if (a == "--root") {
        options.root = value();
      } else if (a == "--base-path") {
        options.basePath = value();
      } else if (a == "--port") {
        options.port = static_cast<std::uint16_t>(std::stoi(value()));
      } else if (a == "--control-port") {
        options.controlPort = static_cast<std::uint16_t>(std::stoi(value()));
      } else if (a == "--http") {
        options.tls = false;
      } else if (a == "--cert") {
        cert = value();
      } else if (a == "--key") {
        key = value();
      } else if (a == "--log") {
        options.logFile = value();
      } else if (a == "--faults") {
        const std::string file = value();
        std::ifstream in(file);
        options.faults = standins::repository::parseFaultScripts(nlohmann::json::parse(in));
      } else if (a == "--require-verification-authority") {
        options.requireVerificationAuthority = true;
      } else if (a == "--certificates") {
        options.certificates = value();
      } else {
        throw std::runtime_error("unknown option " + a);
      }
    }
    if (options.root.empty()) throw std::runtime_error("--root is required");
    if (cert.empty() != key.empty()) throw std::runtime_error("--cert and --key go together");
    if (!cert.empty()) options.identity = standins::http::loadIdentity(cert, key);
    standins::repository::RepositoryServer server(std::move(options));
    server.start();
    std::cout << server.baseURL() << "\n" << server.controlURL() << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "RepositoryServer: " << e.what() << std::endl;
    return 2;
  }
}
