#pragma once

// The one loopback HTTP/HTTPS server that every test peer and every stand-in of a cloud service
// is built on (cpp-httplib). It listens on 127.0.0.1 at a given port or one the system picks,
// answers from a route table, keeps a journal of every request and plays fault scripts per path.
//
//   Server server({.tls = true});
//   server.route("GET", "/hello", [](const Request&, Response& r) { r.set_content("hi",
//   "text/plain"); }); server.start();
//   ... server.baseURL() + "/hello" ...
//
// Routes match the whole path (query excluded) against an ECMAScript pattern, first match wins;
// an unknown path answers 404. Fault scripts come before routes: each path has a list of faults,
// played in order, each for `times` requests.

#include "platform/codesign/Identity.h"
#include "standins/http/Auth.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace standins::http {

using Request = httplib::Request;
using Response = httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

struct JournalEntry {
  std::string method;
  std::string path;                                          // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // as the client sent them
  std::size_t bodySize = 0;
  int status = 0;  // 0 for a connection dropped before any answer
  int remotePort = 0;

  // The value of a header (any case), when the request carried it.
  std::optional<std::string> header(const std::string& name) const;
};

struct Fault {
  enum class Kind {
    Status,         // answer `status` (with `body`) instead of the route
    Stall,          // hold the answer for `delay` (or until released or the server stops)
    SlowBody,       // send the route's body in pieces of `bytes`, `delay` apart
    TruncatedBody,  // announce the route's whole body, send `bytes` of it, close
    Drop,           // close the connection without an answer
    Challenge,      // answer 401 with a challenge unless the request proves `credential`
  };
  Kind kind = Kind::Status;
  // How many requests the fault applies to; -1 for every request from now on. A challenge
  // counts only the requests it refuses.
  int times = 1;
  int status = 500;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::size_t bytes = 0;
  AuthScheme scheme = AuthScheme::Basic;
  std::string realm = "test";
  Credential credential;
};

class Server {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: the system picks one
    bool tls = false;
    // The TLS identity (leaf first); the test PKI's loopback server when not given.
    std::optional<platform::codesign::Identity> identity;
    // When not empty, every journal entry is also appended here as one JSON line.
    std::string journalFile;
  };

  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes may be added before and after start.
  void route(const std::string& method, const std::string& pathPattern, Handler handler);
  void addFault(const std::string& path, Fault fault);
  void clearFaults();
  // Ends every stall now.
  void releaseStalls();
  // Waits until `count` requests are held by stalls at once; false when `bound` passed first.
  bool waitForStalls(std::size_t count, std::chrono::milliseconds bound) const;

  // Binds and serves; throws std::runtime_error when the port cannot be bound.
  void start();
  void stop();

  std::uint16_t port() const { return port_; }
  std::string baseURL() const;  // "http[s]://127.0.0.1:<port>"

  std::vector<JournalEntry> journal() const;
  void clearJournal();
  // Connections that carried at least one request since start (or the last clearJournal).
  std::size_t connectionCount() const;
  // Waits until the journal holds `count` entries; false when `bound` passed first.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds bound) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  struct FaultScript {
    std::string path;
    std::vector<Fault> faults;
  };

  void dispatch(const Request& request, Response& response);
  std::optional<Fault> takeFault(const Request& request);
  void record(const Request& request, int status);
  void stallFor(std::chrono::milliseconds bound);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string nonce_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Route> routes_;
  std::vector<FaultScript> faults_;
  std::vector<JournalEntry> journal_;
  std::uint64_t stallGeneration_ = 0;
  std::size_t stalled_ = 0;
  bool stopping_ = false;
};

// Closes the connection a request came on (both directions), from inside a handler.
void dropConnection(const Request& request);

}  // namespace standins::http
