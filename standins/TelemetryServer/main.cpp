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
#include "standins/http/ProgramArguments.h"

int main(int argc, char** argv) {
  standins::http::StopSignals signals;  // before any thread starts
  try {
    standins::telemetry::Options options;
    std::optional<int> forced;
    standins::http::ProgramArguments args(argc, argv);
    while (args.next()) {
      const std::string& a = args.option();
      if (args.takeIdentityOption()) continue;
      if (a == "--folder") {
        options.folder = args.value();
      } else if (a == "--port") {
        options.port = args.port();
      } else if (a == "--http") {
        options.tls = false;
      } else if (a == "--journal") {
        options.journalFile = args.value();
      } else if (a == "--force-status") {
        forced = std::stoi(args.value());
      } else {
        args.unknown();
      }
    }
    if (options.folder.empty()) throw std::runtime_error("--folder is required");
    options.identity = args.identity();
    standins::telemetry::TelemetryServer server(std::move(options));
    if (forced) server.forceStatus(*forced, -1);
    server.start();
    std::cout << server.port() << std::endl;
    signals.wait();
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "TelemetryServer: " << e.what() << std::endl;
    return 2;
  }
}
