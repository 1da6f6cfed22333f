/*
 * Keeps JSON objects sent by PUT as files under one folder and remembers the order in which they
 * arrived. A request passes through put(), which first plays a forced status, then checks the
 * path, then the body, and writes the file last, so a refused request leaves nothing behind. One
 * mutex guards the forced status and the list of stored paths, which tests read and set while
 * server threads handle requests; it is not held during file work.
 */
#include "standins/TelemetryServer/TelemetryServer.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace standins::telemetry {

namespace {

http::Server::Options serverOptions(const Options& options) {
  http::Server::Options o;
  o.port = options.port;
  o.tls = options.tls;
  o.identity = options.identity;
  o.journalFile = options.journalFile;
  return o;
}

// The path's segments when every one is a plain name (no ".", "..", empty or hidden part).
std::optional<std::filesystem::path> safeRelative(const std::string& path) {
  std::filesystem::path out;
  // Starts behind the leading slash, which has just been checked.
  size_t start = 1;
  if (path.empty() || path[0] != '/') {
    return std::nullopt;
  }
  // The bound includes size(), so a trailing slash yields one more, empty part and is refused:
  // "/a/" has size 3, and the second round starts at 3. "/" fails the same way in the first round.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part[0] == '.' || part.find('\\') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    out /= part;
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  return out.empty() ? std::nullopt : std::optional(out);
}

}  // namespace

// server_ is built from options_, not from the moved parameter, so options_ must stay declared
// before server_ in the class.
TelemetryServer::TelemetryServer(Options options)
    : options_(std::move(options)), server_(serverOptions(options_)) {
  std::filesystem::create_directories(options_.folder);
  server_.route("PUT", "/.*", [this](const http::Request& q, http::Response& r) { put(q, r); });
  for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
    server_.route(method, "/.*", [](const http::Request&, http::Response& r) {
      r.status = 405;
      r.set_content("{\"error\":\"method not allowed\"}", "application/vnd.error+json");
    });
  }
}

TelemetryServer::~TelemetryServer() { stop(); }

void TelemetryServer::start() { server_.start(); }

void TelemetryServer::stop() { server_.stop(); }

// Replaces an earlier forced status together with what was left of its count. A count of 0 turns
// forcing off.
void TelemetryServer::forceStatus(int status, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  forcedStatus_ = status;
  forcedTimes_ = times;
}

std::vector<std::string> TelemetryServer::storedPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stored_;
}

// Gives an empty string for a path the store would refuse. It does not check that the object
// exists.
std::string TelemetryServer::fileFor(const std::string& path) const {
  auto relative = safeRelative(path);
  return relative ? (std::filesystem::path(options_.folder) / *relative).string() : std::string();
}

void TelemetryServer::put(const http::Request& request, http::Response& response) {
  auto error = [&](int status, const std::string& text) {
    response.status = status;
    response.set_content(nlohmann::json{{"error", text}}.dump(), "application/vnd.error+json");
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forcedStatus_ && forcedTimes_ != 0) {
      // A positive count runs down to 0 and normal handling returns; a negative one is left alone
      // and so never ends.
      if (forcedTimes_ > 0) {
        --forcedTimes_;
      }
      response.status = *forcedStatus_;
      if (*forcedStatus_ >= 400) {
        response.set_content(nlohmann::json{{"error", "forced"}}.dump(),
                             "application/vnd.error+json");
      }
      return;
    }
  }
  auto relative = safeRelative(request.path);
  if (!relative) {
    error(403, "the path leaves the store");
    return;
  }
  // With exceptions turned off, parse reports bad input as a discarded value, which is answered
  // below with 400.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    error(400, "the body is not a JSON object");
    return;
  }
  std::filesystem::path file = std::filesystem::path(options_.folder) / *relative;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The body goes to a neighbouring name and is then renamed, so a reader of the final path does
  // not meet a half-written object.
  std::string temporary = file.string() + ".partial";
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << request.body;
    if (!out) {
      error(500, "the object cannot be written");
      return;
    }
  }
  std::filesystem::rename(temporary, file, ec);
  if (ec) {
    error(500, "the object cannot be written");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded after the rename, so a listed path has its file in place. A path stored twice is
    // listed twice.
    stored_.push_back(request.path);
  }
  response.status = 200;
}

}  // namespace standins::telemetry
