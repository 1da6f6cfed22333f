// http-standin: the loopback HTTP/HTTPS server of the test peers as a program, for scripts.
//
//   http-standin [--port N] [--tls | --cert CHAIN.pem --key KEY.pem] [--journal FILE]
//                [--static DIR] [--route "METHOD PATH STATUS [BODY-FILE]"]...
//                [--fault "PATH KIND ARGS..."]...
//
// The first line of standard output is the port it listens on. It serves until SIGINT or SIGTERM.
// Fault kinds: status CODE [TIMES] | stall MS [TIMES] | slow BYTES MS [TIMES] |
//              truncate BYTES [TIMES] | drop [TIMES] | challenge basic|digest REALM USER PASSWORD
//              [TIMES]    (TIMES: how many requests, -1 for all; default 1)

#include "standins/http/ProgramArguments.h"
#include "standins/http/Server.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace sh = standins::http;

namespace {

// Splits on runs of white space, so no field can hold a space, and an empty or blank text gives no
// words.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) {
    out.push_back(w);
  }
  return out;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream out;
  // Inserting an empty file's buffer sets the fail bit of `out`, but str() still gives an empty
  // string, so an empty file is told apart from one that cannot be opened.
  out << in.rdbuf();
  return out.str();
}

// Numbers go through std::stoi and its relatives, which throw on text without a leading number;
// main() turns that, like the errors thrown here, into a message and exit status 1.
sh::Fault parseFault(const std::vector<std::string>& w) {
  // w[0] is the path.
  if (w.size() < 2) {
    throw std::runtime_error("a fault needs a path and a kind");
  }
  sh::Fault f;
  const std::string& kind = w[1];
  // Required words go through arg, which throws when they are missing; the optional count goes
  // through times, which then gives 1. For "/a status 503 2" arg(2) is "503" and times(3) is 2;
  // without the last word times(3) is 1.
  auto arg = [&](size_t i) -> const std::string& {
    if (i >= w.size()) {
      throw std::runtime_error("missing argument for fault " + kind);
    }
    return w[i];
  };
  auto times = [&](size_t i) { return i < w.size() ? std::stoi(w[i]) : 1; };
  if (kind == "status") {
    f.kind = sh::Fault::Kind::Status;
    f.status = std::stoi(arg(2));
    f.times = times(3);
  } else if (kind == "stall") {
    f.kind = sh::Fault::Kind::Stall;
    f.delay = std::chrono::milliseconds(std::stol(arg(2)));
    f.times = times(3);
  } else if (kind == "slow") {
    f.kind = sh::Fault::Kind::SlowBody;
    f.bytes = std::stoul(arg(2));
    f.delay = std::chrono::milliseconds(std::stol(arg(3)));
    f.times = times(4);
  } else if (kind == "truncate") {
    f.kind = sh::Fault::Kind::TruncatedBody;
    f.bytes = std::stoul(arg(2));
    f.times = times(3);
  } else if (kind == "drop") {
    f.kind = sh::Fault::Kind::Drop;
    f.times = times(2);
  } else if (kind == "challenge") {
    f.kind = sh::Fault::Kind::Challenge;
    f.scheme = arg(2) == "digest" ? sh::AuthScheme::Digest : sh::AuthScheme::Basic;
    f.realm = arg(3);
    f.credential = {arg(4), arg(5)};
    f.times = times(6);
  } else {
    throw std::runtime_error("unknown fault kind " + kind);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  standins::http::StopSignals signals;  // before any thread starts
  try {
    sh::Server::Options options;
    std::string staticRoot;
    std::vector<std::string> routes, faults;
    standins::http::ProgramArguments args(argc, argv);
    while (args.next()) {
      const std::string& a = args.option();
      if (args.takeIdentityOption()) continue;
      if (a == "--port") {
        options.port = args.port();
      } else if (a == "--tls") {
        options.tls = true;
      } else if (a == "--journal") {
        options.journalFile = args.value();
      } else if (a == "--static") {
        staticRoot = args.value();
      } else if (a == "--route") {
        routes.push_back(args.value());
      } else if (a == "--fault") {
        faults.push_back(args.value());
      } else {
        args.unknown();
      }
    }
    // Read after the loop, since the chain and the key come as separate options. Giving them turns
    // TLS on even without --tls.
    if (auto identity = args.identity()) {
      options.tls = true;
      options.identity = std::move(identity);
    }
    sh::Server server(options);
    for (const auto& r : routes) {
      auto w = words(r);
      if (w.size() < 3) {
        throw std::runtime_error("a route needs METHOD PATH STATUS [BODY-FILE]");
      }
      int status = std::stoi(w[2]);
      std::string body;
      if (w.size() > 3) {
        auto content = readFile(w[3]);
        if (!content) {
          throw std::runtime_error("cannot read " + w[3]);
        }
        body = *content;
      }
      // The handler owns copies of the status and body, as `body` ends with this loop pass; the
      // file is read once, at startup.
      server.route(w[0], w[1], [status, body](const sh::Request&, sh::Response& response) {
        response.status = status;
        response.set_content(body, "application/octet-stream");
      });
    }
    if (!staticRoot.empty()) {
      auto root = std::filesystem::weakly_canonical(staticRoot);
      // This pattern also matches paths given with --route, which are registered before it. Files
      // are read anew for each request.
      server.route("GET", "/.*", [root](const sh::Request& request, sh::Response& response) {
        // substr(1) drops the leading slash; joining an absolute path would replace the root. With
        // root /srv/static, "/../body.txt" resolves to /srv/body.txt, which is "../body.txt"
        // relative to the root, so it is not read and the answer is 404. Symbolic links are
        // resolved before this comparison as well.
        auto path = std::filesystem::weakly_canonical(root / request.path.substr(1));
        auto relative = path.lexically_relative(root);
        std::optional<std::string> content;
        if (!relative.empty() && *relative.begin() != ".." && relative.is_relative()) {
          content = readFile(path);
        }
        if (!content) {
          response.status = 404;
          response.set_content("not found", "text/plain");
          return;
        }
        response.set_content(*content, "application/octet-stream");
      });
    }
    for (const auto& f : faults) {
      auto w = words(f);
      server.addFault(w.at(0), parseFault(w));
    }
    server.start();
    std::printf("%u\n", server.port());
    // Standard output to a pipe is buffered in full, so without the flush a script waiting for the
    // port would wait until exit.
    std::fflush(stdout);
    signals.wait();
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http-standin: %s\n", e.what());
    return 1;
  }
  return 0;
}
