/*
 * Serves a repository folder over HTTP and can spoil chosen responses on request. One server
 * answers GETs for suites, supplements, packages and deltas through serve; a second one accepts
 * new fault scripts on PUT /faults. A request passes the name check and the optional authority
 * check, then takes at most one fault from its path's script, which may replace the answer or
 * alter how the file is sent. The scripts, the stop flag and the log file are shared between
 * requests under one mutex.
 */
#include "standins/RepositoryServer/RepositoryServer.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "distribution/tarn3/Metadata.h"
#include "trust/crypto/SignatureVerifier.h"

namespace standins::repository {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

// Builds the complete map before returning, so a bad entry anywhere throws and none of the scripts
// is installed. An item with only a kind applies once, and a status fault then answers 500.
std::map<std::string, std::vector<ServeFault>> parseFaultScripts(const nlohmann::json& json) {
  if (!json.is_object()) {
    throw std::runtime_error("fault scripts must be a JSON object of paths");
  }
  static const std::map<std::string, ServeFault::Kind> kinds = {
      {"status", ServeFault::Kind::Status},       {"not-modified", ServeFault::Kind::NotModified},
      {"truncated", ServeFault::Kind::Truncated}, {"slow", ServeFault::Kind::Slow},
      {"oversized", ServeFault::Kind::Oversized}, {"changed-byte", ServeFault::Kind::ChangedByte}};
  std::map<std::string, std::vector<ServeFault>> scripts;
  for (const auto& [path, list] : json.items()) {
    if (!list.is_array()) {
      throw std::runtime_error("the script of " + path + " must be an array");
    }
    // Creates the entry even for an empty array; passing that to setFaults clears the path's
    // earlier script.
    auto& script = scripts[path];
    for (const auto& item : list) {
      const auto kind = kinds.find(item.value("kind", std::string()));
      if (kind == kinds.end()) {
        throw std::runtime_error("unknown fault kind in the script of " + path);
      }
      ServeFault fault;
      fault.kind = kind->second;
      fault.times = item.value("times", 1);
      fault.status = item.value("status", 500);
      if (item.contains("last-modified")) {
        fault.lastModified = item.at("last-modified").get<std::string>();
      }
      fault.bytes = item.value("bytes", std::size_t{0});
      fault.delayMs = item.value("delay-ms", std::size_t{0});
      if (item.contains("offset")) {
        fault.offset = item.at("offset").get<std::size_t>();
      }
      script.push_back(fault);
    }
  }
  return scripts;
}

// The names come from fixed tables, so the locale cannot change them. Zero gives "Thu, 01 Jan 1970
// 00:00:00 GMT".
std::string httpDate(std::int64_t seconds) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Accepts just the form httpDate writes, with nothing after GMT, and reads it as UTC. Other text
// gives nullopt, which never equals a file's time, so serve sends the full file.
std::optional<std::int64_t> parseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(::timegm(&tm));
}

RepositoryServer::RepositoryServer(Options options) : options_(std::move(options)) {
  // The base path becomes part of the route pattern and is cut off by length in serve. Empty and
  // "/a/b" pass; "a" and "/a/" do not.
  if (!std::regex_match(options_.basePath, std::regex("(/[A-Za-z0-9_.-]+)*"))) {
    throw std::runtime_error("base path must be empty or /name[/name...]: " + options_.basePath);
  }
  if (options_.certificates.empty()) {
    options_.certificates = options_.root / "certs";
  }
  http::Server::Options serverOptions;
  serverOptions.port = options_.port;
  serverOptions.tls = options_.tls;
  serverOptions.identity = options_.identity;
  server_ = std::make_unique<http::Server>(serverOptions);
  http::Server::Options controlOptions;
  controlOptions.port = options_.controlPort;
  control_ = std::make_unique<http::Server>(controlOptions);

  server_->route("GET", options_.basePath + "/(suite|supplement|package|delta)/[^/]+",
                 [this](const Request& request, Response& response) { serve(request, response); });
  // Parsing finishes before setFaults runs, so a rejected body leaves the current scripts as they
  // were and returns the reason with 400.
  control_->route("PUT", "/faults", [this](const Request& request, Response& response) {
    try {
      setFaults(parseFaultScripts(nlohmann::json::parse(request.body)));
      response.status = 204;
    } catch (const std::exception& e) {
      response.status = 400;
      response.set_content(e.what(), "text/plain");
    }
  });
}

RepositoryServer::~RepositoryServer() { stop(); }

void RepositoryServer::start() {
  server_->start();
  control_->start();
}

void RepositoryServer::stop() {
  {
    // Held only while setting the flag: a Slow response cannot miss the change between its check
    // and its wait, and running handlers can still take the mutex to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (control_) control_->stop();
  if (server_) server_->stop();
}

std::string RepositoryServer::baseURL() const { return server_->baseURL() + options_.basePath; }
std::string RepositoryServer::controlURL() const { return control_->baseURL(); }

// Replaces the whole script of each path given, including what was left of it; other paths keep
// theirs.
void RepositoryServer::setFaults(const std::map<std::string, std::vector<ServeFault>>& faults) {
  std::lock_guard lock(mutex_);
  for (const auto& [path, script] : faults) {
    options_.faults[path] = script;
  }
}

// Hands out a copy of the path's next fault and counts it as used. The key is the full request
// path, base path included. With times 2 and then 1, the first two calls get the first fault, the
// third gets the second, and the fourth gets none.
std::optional<ServeFault> RepositoryServer::takeFault(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto found = options_.faults.find(path);
  if (found == options_.faults.end()) {
    return std::nullopt;
  }
  auto& script = found->second;
  while (!script.empty() && script.front().times == 0) {
    script.erase(script.begin());
  }
  if (script.empty()) {
    return std::nullopt;
  }
  ServeFault fault = script.front();
  // Only positive counts run down, so a negative one keeps its fault in front until the script is
  // replaced.
  if (script.front().times > 0) {
    script.front().times -= 1;
  }
  return fault;
}

// Tells whether the signed file named by the authority, such as "suite/tarn3.Orvane_1.0.n.dat",
// lists a package whose src is the requested name. The file is loaded and verified on each call,
// and any failure counts as not listed.
bool RepositoryServer::authorityLists(const std::string& authority,
                                      const std::string& package) const {
  const auto slash = authority.find('/');
  if (slash == std::string::npos) {
    return false;
  }
  const std::string kind = authority.substr(0, slash);
  const std::string name = authority.substr(slash + 1);
  // Both parts go into a file path below the root, so other kinds, dot names and further slashes
  // are refused first.
  if ((kind != "suite" && kind != "supplement") || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    return false;
  }
  try {
    const crypto::signature_verifier verifier(options_.certificates);
    const fs::path file = options_.root / kind / name;
    const std::vector<tarn3::PackageRef> refs =
        kind == "suite" ? tarn3::load_suite(file, verifier).package_refs
                        : tarn3::load_supplement(file, verifier).package_refs;
    return std::any_of(refs.begin(), refs.end(),
                       [&](const tarn3::PackageRef& ref) { return ref.src == package; });
  } catch (const std::exception&) {
    return false;
  }
}

// Appends one JSON object per line, with null for an absent header to tell it from an empty one.
// It locks the mutex itself, so callers must not hold it.
void RepositoryServer::log(const Request& request, int status) {
  if (options_.logFile.empty()) {
    return;
  }
  const auto header = [&](const char* name) -> nlohmann::json {
    if (!request.has_header(name)) return nullptr;
    return request.get_header_value(name);
  };
  const nlohmann::json line = {{"path", request.path},
                               {"If-Modified-Since", header("If-Modified-Since")},
                               {"X-Verification-Authority", header("X-Verification-Authority")},
                               {"User-Agent", header("User-Agent")},
                               {"status", status}};
  std::lock_guard lock(mutex_);
  std::ofstream(options_.logFile, std::ios::app) << line.dump() << "\n";
}

void RepositoryServer::serve(const Request& request, Response& response) {
  // With base path "/repo", "/repo/package/core.zip" becomes "package/core.zip", then kind
  // "package" and name "core.zip". The route guarantees the slash.
  const std::string relative = request.path.substr(options_.basePath.size() + 1);
  const auto slash = relative.find('/');
  const std::string kind = relative.substr(0, slash);
  const std::string name = relative.substr(slash + 1);
  const auto finish = [&](int status) {
    response.status = status;
    log(request, status);
  };
  if (name == "." || name == "..") {
    return finish(404);
  }
  // Comes before takeFault, so a refused request does not use up a fault.
  if (options_.requireVerificationAuthority && kind == "package" &&
      (!request.has_header("X-Verification-Authority") ||
       !authorityLists(request.get_header_value("X-Verification-Authority"), name))) {
    response.set_content("missing or wrong verification authority", "text/plain");
    return finish(400);
  }
  const std::optional<ServeFault> fault = takeFault(request.path);
  if (fault && fault->kind == ServeFault::Kind::Status) {
    // "bytes": a body of that many bytes with the status (an error page, a 202's notice).
    if (fault->bytes) response.set_content(std::string(fault->bytes, 'e'), "text/html");
    return finish(fault->status);
  }
  // Answers 304 without looking at the file or at the request's own date.
  if (fault && fault->kind == ServeFault::Kind::NotModified) {
    if (fault->lastModified) {
      response.set_header("Last-Modified", *fault->lastModified);
    }
    return finish(304);
  }
  const fs::path file = options_.root / kind / name;
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return finish(404);
  }
  const std::string lastModified = httpDate(status.st_mtim.tv_sec);
  response.set_header("Last-Modified", lastModified);
  // Only an exactly equal time gives 304; an older or newer date gets the file. Any fault skips
  // this check, so that its effect on the body is seen.
  if (!fault && request.has_header("If-Modified-Since") &&
      parseHttpDate(request.get_header_value("If-Modified-Since")) ==
          std::optional<std::int64_t>(status.st_mtim.tv_sec)) {
    return finish(304);
  }
  std::ifstream in(file, std::ios::binary);
  // Shared, because the content providers below use the body after serve has returned.
  auto body = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>());
  // Appended before the length is declared, so the response is consistent in itself but longer
  // than the file.
  if (fault && fault->kind == ServeFault::Kind::Oversized) {
    body->append(fault->bytes, 'x');
  }
  if (fault && fault->kind == ServeFault::Kind::ChangedByte && !body->empty()) {
    // Clamped to the last byte: in a 10-byte file the default is index 5, and offset 99 becomes 9.
    // Flipping one bit always changes the byte and keeps the length.
    const std::size_t at = std::min(fault->offset.value_or(body->size() / 2), body->size() - 1);
    (*body)[at] = static_cast<char>((*body)[at] ^ 0x01);
  }
  if (fault && fault->kind == ServeFault::Kind::Truncated) {
    // For a 100-byte file and bytes 40, the response declares 100 and ends after 40.
    const std::size_t sent = std::min(fault->bytes, body->size());
    response.set_content_provider(
        body->size(), "application/octet-stream",
        [body, sent](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < sent && !sink.write(body->data() + offset, sent - offset)) {
            return false;
          }
          return false;  // the connection closes before the declared length
        });
    return finish(200);
  }
  if (fault && fault->kind == ServeFault::Kind::Slow) {
    // At least one byte per piece, or the transfer would never advance. A 10-byte file with bytes
    // 4 goes out as 4, 4 and 2, with a delay before the second and third.
    const std::size_t piece = fault->bytes ? fault->bytes : 1;
    const auto delay = std::chrono::milliseconds(fault->delayMs);
    response.set_content_provider(
        body->size(), "application/octet-stream",
        [this, body, piece, delay](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) {
            std::unique_lock lock(mutex_);
            // True only when stop was called, which ends the transfer; after a full delay it is
            // false and the next piece follows.
            if (stopped_.wait_for(lock, delay, [&] { return stopping_; })) {
              return false;
            }
          }
          return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
        });
    return finish(200);
  }
  response.set_content(std::move(*body), "application/octet-stream");
  finish(200);
}

}  // namespace standins::repository
