// UpdateService: the stand-in of the update service as a program, for scripts and tests.
//
//   UpdateService (--token T --tenant X --device D | --issued FILE) --table FILE [--port N]
//   [--control-port N]
//       [--http | --cert CHAIN.pem --key KEY.pem] [--log FILE] [--fault JSON]...
//
// Once it accepts, it prints two lines: its base URL and the URL of its control port. It serves
// until SIGINT or SIGTERM.

#include <signal.h>

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "standins/UpdateService/UpdateService.h"
#include "standins/http/IdentityFiles.h"

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
  try {
    standins::update::Options options;
    std::string cert, key;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
        return argv[++i];
      };
      if (a == "--port") {
        options.port = static_cast<std::uint16_t>(std::stoi(value()));
      } else if (a == "--control-port") {
        options.controlPort = static_cast<std::uint16_t>(std::stoi(value()));
      } else if (a == "--http") {
        options.tls = false;
      } else if (a == "--cert") {
        cert = value();
      } else if (a == "--key") {
        key = value();
      } else if (a == "--token") {
        options.token = value();
      } else if (a == "--tenant") {
        options.tenant = value();
      } else if (a == "--device") {
        options.device = value();
      } else if (a == "--issued") {
        options.issuedFile = value();
      } else if (a == "--table") {
        const std::string file = value();
        std::ifstream in(file);
        options.table = nlohmann::json::parse(in, nullptr, false);
        if (!options.table.is_object()) throw std::runtime_error(file + " is not a JSON object");
      } else if (a == "--log") {
        options.logFile = value();
      } else if (a == "--fault") {
        auto fault = standins::update::parseFault(nlohmann::json::parse(value(), nullptr, false));
        if (!fault) throw std::runtime_error("unknown fault");
        options.faults.push_back(*fault);
      } else {
        throw std::runtime_error("unknown option " + a);
      }
    }
    if (options.issuedFile.empty() &&
        (options.token.empty() || options.tenant.empty() || options.device.empty())) {
      throw std::runtime_error("--token, --tenant and --device (or --issued) are required");
    }
    if (cert.empty() != key.empty()) throw std::runtime_error("--cert and --key go together");
    if (!cert.empty()) options.identity = standins::http::loadIdentity(cert, key);
    standins::update::UpdateService service(std::move(options));
    service.start();
    std::cout << service.baseURL() << "\n" << service.controlURL() << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    service.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "UpdateService: " << e.what() << std::endl;
    return 2;
  }
}
