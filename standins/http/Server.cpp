/*
 * Serves scripted HTTP or HTTPS answers on loopback, with each request handled on its connection's
 * own thread. A request enters dispatch, which first asks takeFault for a scripted fault; that
 * fault either answers by itself or delays or reshapes what the matching route produces, and
 * record then journals the result. One mutex guards routes, faults, journal and stall state, and
 * one condition variable wakes those who wait for requests, stalls, a release or the stop.
 * Handlers run without the mutex held, and stop must wake sleeping requests before the serving
 * thread can be joined.
 */
#include "standins/http/Server.h"

#include "platform/codesign/testing/TestPKI.h"
#include "platform/sys/Loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>

// cpp-httplib is a shared library built without ThreadSanitizer: its own synchronisation is
// invisible to the sanitizer, which then reports its internal accesses as races.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace standins::http {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// One thread per accepted connection, made when the connection comes: a fixed pool would either
// make clients queue behind kept-alive connections or, made up front, delay the first answers
// of a slow machine.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  // The job is counted before its thread exists, so a shutdown that follows at once still waits
  // for it.
  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    std::thread([this, job = std::move(job)] {
      job();
      std::lock_guard<std::mutex> lock(mutex_);
      // Notifying with the mutex held keeps shutdown from returning, and the queue from being
      // destroyed, while this thread still uses idle_.
      if (--running_ == 0) {
        idle_.notify_all();
      }
    }).detach();
  }
  // The threads are detached and cannot be joined, so the count of running jobs stands in for a
  // join.
  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

std::string contentTypeOf(const Response& response) {
  std::string type = response.get_header_value("Content-Type");
  return type.empty() ? "application/octet-stream" : type;
}

}  // namespace

std::optional<std::string> JournalEntry::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

void dropConnection(const Request& request) {
  // The socket is the one whose two ends are the request's local and remote ports.
  platform::sys::shutdownConnection(request.local_port, request.remote_port);
}

Server::Server() : Server(Options{}) {}

// Prepares everything but the socket: the nonce, the TLS context and the catch-all handlers. The
// port is bound only in start.
Server::Server(Options options) : options_(std::move(options)) {
  unsigned char random[8];
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(random), 8);
  static const char* kHex = "0123456789abcdef";
  // Each byte becomes two hex digits, high half first: 0xaf gives "af", so eight bytes make a
  // 16-character nonce. It stays the same for the server's life, since challenges and their checks
  // both use it.
  for (unsigned char b : random) {
    nonce_ += kHex[b >> 4];
    nonce_ += kHex[b & 15];
  }
  if (options_.tls) {
    platform::codesign::Identity identity =
        options_.identity ? *options_.identity
                          : platform::codesign::testing::TestTLS::shared().identity(
                                platform::codesign::testing::TestTLS::shared().server);
    // A false return leaves the httplib server invalid, which start reports as an exception. The
    // first certificate is the server's own; the others are sent along as its chain.
    server_ = std::make_unique<httplib::SSLServer>([identity](SSL_CTX& context) {
      if (identity.chain.empty() || !identity.key ||
          SSL_CTX_use_certificate(&context, identity.chain[0].get()) != 1) {
        return false;
      }
      for (size_t i = 1; i < identity.chain.size(); ++i) {
        SSL_CTX_add1_chain_cert(&context, identity.chain[i].get());
      }
      return SSL_CTX_use_PrivateKey(&context, identity.key.get()) == 1 &&
             SSL_CTX_check_private_key(&context) == 1;
    });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // httplib takes ownership of the queue and deletes it after shutdown.
  server_->new_task_queue = [] { return new ConnectionThreads(); };
  // httplib closes a connection after this many requests; the high limit leaves reuse to the
  // client, which connectionCount then shows.
  server_->set_keep_alive_max_count(100000);
  server_->set_read_timeout(10);
  server_->set_write_timeout(10);
  auto handler = [this](const Request& request, Response& response) {
    dispatch(request, response);
  };
  // Every path goes to dispatch, which does its own matching, so routes can be added while
  // serving. httplib also sends HEAD requests to the Get handlers.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
}

Server::~Server() { stop(); }

void Server::route(const std::string& method, const std::string& pathPattern, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_.push_back({method, std::regex(pathPattern), std::move(handler)});
}

// Faults for a path already known join the end of its script, so they play after the earlier ones.
void Server::addFault(const std::string& path, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& script : faults_) {
    if (script.path == path) {
      script.faults.push_back(std::move(fault));
      return;
    }
  }
  faults_.push_back({path, {std::move(fault)}});
}

void Server::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void Server::releaseStalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each stall compares this number with the one it saw on entry, so a release ends the current
  // stalls and leaves later ones to wait.
  ++stallGeneration_;
  changed_.notify_all();
}

// Binding is done on the calling thread, so a failure throws here and port and baseURL are valid
// once this returns.
void Server::start() {
  if (!server_->is_valid()) {
    throw std::runtime_error("the HTTP server cannot be set up (TLS identity?)");
  }
  if (options_.port == 0) {
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      throw std::runtime_error("cannot bind a port on 127.0.0.1");
    }
    port_ = static_cast<std::uint16_t>(port);
  } else {
    if (!server_->bind_to_port("127.0.0.1", options_.port)) {
      throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(options_.port));
    }
    port_ = options_.port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void Server::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the server is stopped: stalled requests and slow bodies wake on it, and the
    // connection queue's shutdown waits for them to finish. It is never reset.
    stopping_ = true;
    changed_.notify_all();
  }
  // Covers a server that was never started and a second stop, such as the destructor's after an
  // explicit call.
  if (!thread_.joinable()) {
    return;
  }
  // The serving thread may not have entered its accept loop yet; a stop before that is lost.
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  server_->stop();
  thread_.join();
}

std::string Server::baseURL() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<JournalEntry> Server::journal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return journal_;
}

void Server::clearJournal() {
  std::lock_guard<std::mutex> lock(mutex_);
  journal_.clear();
}

std::size_t Server::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<int> ports;
  for (const auto& entry : journal_) {
    // Connections are told apart by the client's port: three requests from port 40001 and one from
    // 40002 count as two.
    ports.insert(entry.remotePort);
  }
  return ports.size();
}

bool Server::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return journal_.size() >= count; });
}

bool Server::waitForStalls(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return stalled_ >= count; });
}

// Picks the fault for this request and uses up one of its turns. Spent faults stay in the list
// with times at 0 and are skipped. With times of 2 and then -1, the first two requests get the
// first fault and all later ones the second, as a negative count is never lowered.
std::optional<Fault> Server::takeFault(const Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& script : faults_) {
    if (script.path != request.path) {
      continue;
    }
    for (auto& fault : script.faults) {
      if (fault.times == 0) {
        continue;
      }
      // A request with the right credential goes straight to its route: the challenge keeps its
      // count, and later faults in the script are not looked at.
      if (fault.kind == Fault::Kind::Challenge &&
          checkAuthorization(fault.scheme, request.get_header_value("Authorization"),
                             fault.credential, fault.realm, nonce_, request.method)) {
        return std::nullopt;
      }
      if (fault.times > 0) {
        --fault.times;
      }
      return fault;
    }
  }
  return std::nullopt;
}

void Server::stallFor(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::uint64_t generation = stallGeneration_;
  ++stalled_;
  // The new count is announced before sleeping so that waitForStalls can see this request while it
  // is held.
  changed_.notify_all();
  changed_.wait_for(lock, bound, [&] { return stopping_ || stallGeneration_ != generation; });
  --stalled_;
}

void Server::record(const Request& request, int status) {
  JournalEntry entry;
  entry.method = request.method;
  entry.path = request.path;
  for (const auto& [name, value] : request.headers) {
    entry.headers.emplace_back(name, value);
  }
  entry.bodySize = request.body.size();
  entry.status = status;
  entry.remotePort = request.remote_port;
  // The lock covers the file as well as the journal, so lines from concurrent requests do not mix
  // and both keep the same order.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!options_.journalFile.empty()) {
    nlohmann::json line = {{"method", entry.method},
                           {"path", entry.path},
                           {"bodySize", entry.bodySize},
                           {"status", entry.status},
                           {"remotePort", entry.remotePort}};
    nlohmann::json headers = nlohmann::json::object();
    // The file may outlive the test: credentials and cookies are not written in clear.
    for (const auto& [name, value] : entry.headers) {
      bool secret = equalsIgnoringCase(name, "Authorization") ||
                    equalsIgnoringCase(name, "Proxy-Authorization") ||
                    equalsIgnoringCase(name, "Cookie");
      // A JSON object holds one value per name, so a repeated header keeps its last value in the
      // file, while the journal in memory has them all.
      headers[name] = secret ? std::string("<redacted>") : value;
    }
    line["headers"] = headers;
    std::ofstream(options_.journalFile, std::ios::app) << line.dump() << "\n";
  }
  journal_.push_back(std::move(entry));
  changed_.notify_all();
}

void Server::dispatch(const Request& request, Response& response) {
  std::optional<Fault> fault = takeFault(request);
  if (fault) {
    switch (fault->kind) {
      case Fault::Kind::Status:
        response.status = fault->status;
        response.set_content(fault->body, "text/plain");
        record(request, response.status);
        return;
      case Fault::Kind::Drop:
        // Journaled before the socket is shut down, so a client that sees the close can already
        // find the entry.
        record(request, 0);
        dropConnection(request);
        response.status = 500;
        return;
      case Fault::Kind::Challenge:
        response.status = 401;
        response.set_header("WWW-Authenticate",
                            challengeHeader(fault->scheme, fault->realm, nonce_));
        response.set_content("authentication required", "text/plain");
        record(request, 401);
        return;
      case Fault::Kind::Stall:
        // After the stall the request goes on to its route and gets the normal answer.
        stallFor(fault->delay);
        break;
      default:
        break;
    }
  }
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& route : routes_) {
      if ((route.method == request.method || (route.method == "GET" && request.method == "HEAD")) &&
          std::regex_match(request.path, route.pattern)) {
        // The handler is copied and called after the lock is released, so it may itself call
        // methods that take the mutex, such as addFault.
        handler = route.handler;
        break;
      }
    }
  }
  if (handler) {
    handler(request, response);
    // httplib uses -1 for a status not yet set; making it 200 here gives the journal a real value.
    if (response.status == -1) {
      response.status = 200;
    }
  } else {
    response.status = 404;
    response.set_content("not found", "text/plain");
  }
  if (fault && fault->kind == Fault::Kind::SlowBody) {
    // The provider runs after dispatch has returned, so the body moves to shared storage that the
    // lambda keeps alive.
    auto body = std::make_shared<std::string>(std::move(response.body));
    std::string type = contentTypeOf(response);
    response.body.clear();
    // set_content_provider adds its own Content-Type, and the old one would otherwise be sent
    // twice.
    response.headers.erase("Content-Type");
    std::size_t piece = fault->bytes ? fault->bytes : 1;
    auto delay = fault->delay;
    // httplib calls the provider with a growing offset until the announced size is sent. A 10-byte
    // body in pieces of 4 goes out as 4, 4 and 2 bytes, with the delay before the second and
    // third.
    response.set_content_provider(
        body->size(), type,
        [this, body, piece, delay](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            // A sleep that stop can cut short; returning false then abandons the transfer.
            if (changed_.wait_for(lock, delay, [&] { return stopping_; })) {
              return false;
            }
          }
          size_t n = std::min(piece, body->size() - offset);
          return sink.write(body->data() + offset, n);
        });
  } else if (fault && fault->kind == Fault::Kind::TruncatedBody) {
    auto body = std::make_shared<std::string>(std::move(response.body));
    std::string type = contentTypeOf(response);
    response.body.clear();
    response.headers.erase("Content-Type");
    // For a 100-byte body and bytes of 30, the header announces 100, the first call sends 30 and
    // the next one fails. A value at or above the body's size sends it whole.
    std::size_t sent = std::min(fault->bytes, body->size());
    response.set_content_provider(
        body->size(), type, [body, sent](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < sent) {
            return sink.write(body->data() + offset, sent - offset);
          }
          return false;  // the connection closes short of the announced length
        });
  }
  // Runs before httplib writes the answer, so a client that has its response finds the entry in
  // the journal. For slow and truncated bodies this is also before the first piece.
  record(request, response.status);
}

}  // namespace standins::http
