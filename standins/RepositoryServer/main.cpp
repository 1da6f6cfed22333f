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
#include "standins/http/ProgramArguments.h"

int main(int argc, char** argv) {
  standins::http::StopSignals signals;  // before any thread starts
  try {
    standins::repository::RepositoryServer::Options options;
    standins::http::ProgramArguments args(argc, argv);
    while (args.next()) {
      const std::string& a = args.option();
      if (args.takeIdentityOption()) continue;
      if (a == "--root") {
        options.root = args.value();
      } else if (a == "--base-path") {
        options.basePath = args.value();
      } else if (a == "--port") {
        options.port = args.port();
      } else if (a == "--control-port") {
        options.controlPort = args.port();
      } else if (a == "--http") {
        options.tls = false;
      } else if (a == "--log") {
        options.logFile = args.value();
      } else if (a == "--faults") {
        const std::string file = args.value();
        std::ifstream in(file);
        options.faults = standins::repository::parseFaultScripts(nlohmann::json::parse(in));
      } else if (a == "--require-verification-authority") {
        options.requireVerificationAuthority = true;
      } else if (a == "--certificates") {
        options.certificates = args.value();
      } else {
        args.unknown();
      }
    }
    if (options.root.empty()) throw std::runtime_error("--root is required");
    options.identity = args.identity();
    standins::repository::RepositoryServer server(std::move(options));
    server.start();
    std::cout << server.baseURL() << "\n" << server.controlURL() << std::endl;
    signals.wait();
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "RepositoryServer: " << e.what() << std::endl;
    return 2;
  }
}
