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
#include "standins/http/ProgramArguments.h"

int main(int argc, char** argv) {
  standins::http::StopSignals signals;  // before any thread starts
  try {
    standins::update::Options options;
    standins::http::ProgramArguments args(argc, argv);
    while (args.next()) {
      const std::string& a = args.option();
      if (args.takeIdentityOption()) continue;
      if (a == "--port") {
        options.port = args.port();
      } else if (a == "--control-port") {
        options.controlPort = args.port();
      } else if (a == "--http") {
        options.tls = false;
      } else if (a == "--token") {
        options.token = args.value();
      } else if (a == "--tenant") {
        options.tenant = args.value();
      } else if (a == "--device") {
        options.device = args.value();
      } else if (a == "--issued") {
        options.issuedFile = args.value();
      } else if (a == "--table") {
        const std::string file = args.value();
        std::ifstream in(file);
        options.table = nlohmann::json::parse(in, nullptr, false);
        if (!options.table.is_object()) throw std::runtime_error(file + " is not a JSON object");
      } else if (a == "--log") {
        options.logFile = args.value();
      } else if (a == "--fault") {
        auto fault =
            standins::update::parseFault(nlohmann::json::parse(args.value(), nullptr, false));
        if (!fault) throw std::runtime_error("unknown fault");
        options.faults.push_back(*fault);
      } else {
        args.unknown();
      }
    }
    if (options.issuedFile.empty() &&
        (options.token.empty() || options.tenant.empty() || options.device.empty())) {
      throw std::runtime_error("--token, --tenant and --device (or --issued) are required");
    }
    options.identity = args.identity();
    standins::update::UpdateService service(std::move(options));
    service.start();
    std::cout << service.baseURL() << "\n" << service.controlURL() << std::endl;
    signals.wait();
    service.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "UpdateService: " << e.what() << std::endl;
    return 2;
  }
}
