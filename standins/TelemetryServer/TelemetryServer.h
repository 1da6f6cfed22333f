#pragma once

// The stand-in of the telemetry store: an HTTPS object store on loopback (standins/http, TLS
// from the test PKI). A PUT of a JSON object is stored as a file at its path under the store's
// folder and answered 200; a body that is not a JSON object gets 400, a path that would leave
// the folder 403, any other method 405. Every request's headers stay in the journal. A status
// can be forced on the next requests (a store refusing or failing).

#include "standins/http/Server.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace standins::telemetry {

struct Options {
  std::string folder;  // where objects are stored (made when missing)
  std::uint16_t port = 0;
  bool tls = true;
  std::optional<platform::codesign::Identity> identity;  // the test PKI's loopback server if not
  std::string journalFile;                               // every request as a JSON line
};

class TelemetryServer {
 public:
  explicit TelemetryServer(Options options);
  ~TelemetryServer();
  TelemetryServer(const TelemetryServer&) = delete;
  TelemetryServer& operator=(const TelemetryServer&) = delete;

  void start();
  void stop();
  std::uint16_t port() const { return server_.port(); }
  std::string baseURL() const { return server_.baseURL(); }

  // The next `times` requests (-1: all from now on) are answered with `status` and nothing is
  // stored.
  void forceStatus(int status, int times = 1);
  std::vector<http::JournalEntry> journal() const { return server_.journal(); }
  bool waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    return server_.waitForRequests(count, bound);
  }
  // The paths of the stored objects ("/2026/12/17/09/<uuid>.json"), in the order stored.
  std::vector<std::string> storedPaths() const;
  // The stored object's file.
  std::string fileFor(const std::string& path) const;

 private:
  void put(const http::Request& request, http::Response& response);

  Options options_;
  http::Server server_;
  mutable std::mutex mutex_;
  std::optional<int> forcedStatus_;
  int forcedTimes_ = 0;
  std::vector<std::string> stored_;
};

}  // namespace standins::telemetry
