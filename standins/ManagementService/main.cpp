// ManagementService: the stand-in of the management service as a program, for scripts and tests.
//
//   ManagementService --cert CHAIN.pem --key KEY.pem [--port N] [--control-port N]
//       [--base-path /P] [--registration-token T]... [--customer-token C=T]...
//       [--policy APP=FILE]... [--policy-after N] [--token-lifetime S] [--journal FILE]
//       [--push-keep-alive-ms N]
//       [--issued FILE] [--tenant ID]
//       [--migration-token T]...
//
// Once it accepts, it prints two lines: the base URL of the service and the URL of its control
// port. It serves until SIGINT or SIGTERM.

#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "standins/ManagementService/ManagementService.h"
#include "standins/http/ProgramArguments.h"

namespace {

std::pair<std::string, std::string> pair(const std::string& text, const char* what) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0)
    throw std::runtime_error(std::string(what) + " needs A=B");
  return {text.substr(0, eq), text.substr(eq + 1)};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  standins::http::StopSignals signals;  // before any thread starts
  try {
    standins::management::Options options;
    standins::http::ProgramArguments args(argc, argv);
    while (args.next()) {
      const std::string& a = args.option();
      if (args.takeIdentityOption()) continue;
      if (a == "--port") {
        options.port = args.port();
      } else if (a == "--control-port") {
        options.controlPort = args.port();
      } else if (a == "--base-path") {
        options.basePath = args.value();
        if (!options.basePath.empty() && options.basePath.front() != '/') {
          throw std::runtime_error("--base-path must begin with /");
        }
        while (!options.basePath.empty() && options.basePath.back() == '/')
          options.basePath.pop_back();
      } else if (a == "--registration-token") {
        options.registrationTokens.push_back(args.value());
      } else if (a == "--migration-token") {
        options.migrationTokens.push_back(args.value());
      } else if (a == "--customer-token") {
        options.customerTokens.push_back(pair(args.value(), "--customer-token"));
      } else if (a == "--policy") {
        auto [app, file] = pair(args.value(), "--policy");
        options.policies.emplace_back(app, readFile(file));
      } else if (a == "--policy-after") {
        options.policyAfter = std::stoi(args.value());
      } else if (a == "--token-lifetime") {
        options.tokenLifetime = std::stoi(args.value());
      } else if (a == "--push-keep-alive-ms") {
        options.pushKeepAliveMs = std::stoi(args.value());
      } else if (a == "--journal") {
        options.journalFile = args.value();
      } else if (a == "--issued") {
        options.issuedFile = args.value();
      } else if (a == "--tenant") {
        options.tenantId = args.value();
      } else {
        args.unknown();
      }
    }
    options.identity = args.identity();
    standins::management::ManagementService service(std::move(options));
    service.start();
    std::cout << service.baseURL() << "\n" << service.controlURL() << std::endl;
    signals.wait();
    service.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ManagementService: " << e.what() << std::endl;
    return 2;
  }
}
