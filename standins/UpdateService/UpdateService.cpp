/*
 * Answers subscription requests with the suites and release groups found in a configured table,
 * and can misbehave on demand. Two servers share the object: the main one runs answer(), the
 * control one adds faults, releases held requests and shows what was received. answer() logs a
 * request, checks its token, path and body, and then takes at most one fault, which replaces,
 * delays or alters the normal reply. One mutex guards the faults, the request list, the release
 * count and the stop flag; the condition variable wakes held and dripping answers on a release or
 * a stop.
 */
#include "standins/UpdateService/UpdateService.h"

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

namespace standins::update {

using standins::http::Request;
using standins::http::Response;

namespace {

// The request body the service accepts; nothing when it is not one.
bool validRequest(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  const auto version = body.find("schema_version");
  // The integer test comes first because the comparison alone would also accept 1.0.
  if (version == body.end() || !version->is_number_integer() || *version != 1) return false;
  for (const char* key : {"product", "platform_token"}) {
    if (!body.contains(key) || !body[key].is_string()) return false;
  }
  if (!body.contains("server") || !body["server"].is_boolean()) return false;
  if (!body.contains("subscriptions") || !body["subscriptions"].is_array()) return false;
  // An empty array passes; the reply then has empty lists.
  for (const auto& s : body["subscriptions"]) {
    if (!s.is_object() || !s.contains("id") || !s["id"].is_string() || !s.contains("tag") ||
        !s["tag"].is_string()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Gives nothing for an unknown kind and for anything but an object, including the discarded value
// of a failed parse. Missing keys get defaults: {"kind": "status"} means status 500, once.
std::optional<Fault> parseFault(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  static const std::vector<std::pair<std::string, Fault::Kind>> kinds = {
      {"status", Fault::Kind::Status},      {"not-json", Fault::Kind::NotJSON},
      {"no-suites", Fault::Kind::NoSuites}, {"no-release-groups", Fault::Kind::NoReleaseGroups},
      {"empty", Fault::Kind::Empty},        {"hold", Fault::Kind::Hold},
      {"not-utf8", Fault::Kind::NotUTF8},   {"endless", Fault::Kind::Endless},
      {"huge-json", Fault::Kind::HugeJSON}, {"drip", Fault::Kind::Drip}};
  const std::string kind = json.value("kind", "");
  for (const auto& [name, value] : kinds) {
    if (name == kind) {
      Fault fault;
      fault.kind = value;
      fault.status = json.value("status", 500);
      fault.times = json.value("times", 1);
      return fault;
    }
  }
  return std::nullopt;
}

// Only the main server takes the TLS settings and identity; the control server keeps the defaults
// of its options. The handlers capture this, so the object must outlive the running servers, which
// the destructor ensures by stopping them.
UpdateService::UpdateService(Options options) : options_(std::move(options)) {
  standins::http::Server::Options serverOptions;
  serverOptions.port = options_.port;
  serverOptions.tls = options_.tls;
  serverOptions.identity = options_.identity;
  server_ = std::make_unique<standins::http::Server>(serverOptions);
  standins::http::Server::Options controlOptions;
  controlOptions.port = options_.controlPort;
  control_ = std::make_unique<standins::http::Server>(controlOptions);

  server_->route("POST", "/v3/[^/]+/[^/]+",
                 [this](const Request& request, Response& response) { answer(request, response); });
  control_->route("PUT", "/fault", [this](const Request& request, Response& response) {
    // Text that is not JSON does not throw here; it comes back from parseFault as no fault and
    // gets 400.
    auto fault = parseFault(nlohmann::json::parse(request.body, nullptr, false));
    if (!fault) {
      response.status = 400;
      return;
    }
    addFault(*fault);
    response.status = 204;
  });
  control_->route("POST", "/release", [this](const Request&, Response& response) {
    release();
    response.status = 204;
  });
  control_->route("GET", "/requests", [this](const Request&, Response& response) {
    response.set_content(requests().dump(), "application/json");
  });
}

UpdateService::~UpdateService() { stop(); }

void UpdateService::start() {
  server_->start();
  control_->start();
}

// The flag is set and the waiters are woken before the servers stop, so that a held or dripping
// answer can end instead of keeping its thread busy. Setting the flag under the mutex keeps a
// waiter from missing it between its check and its sleep. A second call, as from the destructor,
// finds the flag already set.
void UpdateService::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  if (control_) control_->stop();
  if (server_) server_->stop();
}

std::string UpdateService::baseURL() const { return server_->baseURL(); }
std::string UpdateService::controlURL() const { return control_->baseURL(); }

// The fault joins the end of the queue, so it is played after those still pending.
void UpdateService::addFault(Fault fault) {
  std::lock_guard lock(mutex_);
  options_.faults.push_back(fault);
}

// A count rather than a flag: each held request remembers the value it saw, so one release frees
// all requests held now, while a later hold waits for the next release.
void UpdateService::release() {
  {
    std::lock_guard lock(mutex_);
    ++releaseGeneration_;
  }
  released_.notify_all();
}

nlohmann::json UpdateService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The caller must hold mutex_. Used-up faults stay in the list with times 0 and are skipped: with
// times 2, the third request gets the next fault. A negative times is never counted down, so the
// faults behind it are not reached.
std::optional<Fault> UpdateService::takeFault() {
  for (auto it = options_.faults.begin(); it != options_.faults.end(); ++it) {
    if (it->times == 0) continue;
    Fault fault = *it;
    if (it->times > 0) --it->times;
    return fault;
  }
  return std::nullopt;
}

// The caller must hold mutex_. When a header name repeats, the last value wins.
void UpdateService::log(const Request& request) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  // The log outlives the run: the bearer token is not written into it.
  if (!options_.logFile.empty()) {
    nlohmann::json redacted = headers;
    if (redacted.contains("Authorization")) redacted["Authorization"] = "<redacted>";
    std::ofstream out(options_.logFile, std::ios::app);
    out << nlohmann::json{{"path", request.path}, {"headers", redacted}, {"body", request.body}}
               .dump()
        << "\n";
  }
  // The entry in memory keeps the headers as received, so requests() can show which token a client
  // sent.
  nlohmann::json entry = {{"path", request.path}, {"headers", headers}, {"body", request.body}};
  requests_.push_back(entry);
}

// The checks run in a fixed order: token (401), tenant and device (404), content type and body
// (400). A fault is taken after them, so a rejected request does not use one up. The lock is held
// for the whole call except while a hold waits.
void UpdateService::answer(const Request& request, Response& response) {
  std::unique_lock lock(mutex_);
  log(request);
  static const std::regex path("/v3/([^/]+)/([^/]+)");
  std::smatch m;
  std::regex_match(request.path, m, path);
  std::string token = options_.token, tenant = options_.tenant, device = options_.device;
  // The file is read anew for each request, so tokens added while the service runs are recognised.
  // The tenant and device then come from the matching entry.
  if (!options_.issuedFile.empty()) {
    // The entry of the bearer token, when the management service issued it.
    token.clear();
    const std::string header = request.get_header_value("Authorization");
    std::ifstream in(options_.issuedFile);
    // A file that is absent or not a JSON array counts as an empty list, which leaves the token
    // empty and leads to 401.
    const auto issued = nlohmann::json::parse(in, nullptr, false);
    for (const auto& entry : issued.is_array() ? issued : nlohmann::json::array()) {
      if (entry.is_object() && "Bearer " + entry.value("access_token", "") == header) {
        token = entry.value("access_token", "");
        tenant = entry.value("tenant_id", "");
        device = entry.value("device_id", "");
      }
    }
  }
  // The test for an empty token matters: without it, a header of just "Bearer " would equal the
  // expected text when no token is known.
  if (request.get_header_value("Authorization") != "Bearer " + token || token.empty()) {
    response.status = 401;
    return;
  }
  if (m[1] != tenant || m[2] != device) {
    response.status = 404;
    return;
  }
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  // The content type must match exactly; "application/json; charset=utf-8" gets 400.
  if (request.get_header_value("Content-Type") != "application/json" || !validRequest(body)) {
    response.status = 400;
    return;
  }
  const auto fault = takeFault();
  if (fault && fault->kind == Fault::Kind::Hold) {
    // Read under the lock before waiting, so a release that comes later is noticed. The wait gives
    // up the lock, which lets release(), stop() and other requests proceed. Afterwards the normal
    // reply is built below.
    const std::uint64_t generation = releaseGeneration_;
    // Held until a release or the end of the service; an hour is only a safety net.
    released_.wait_for(lock, std::chrono::hours(1),
                       [&] { return releaseGeneration_ != generation || stopping_; });
  } else if (fault && fault->kind == Fault::Kind::Status) {
    response.status = fault->status;
    return;
  } else if (fault && fault->kind == Fault::Kind::NotJSON) {
    response.set_content("<html>not json</html>", "text/html");
    return;
  } else if (fault && fault->kind == Fault::Kind::NotUTF8) {
    // The byte 0xFF cannot occur in UTF-8. The text is written by hand because dump() throws on
    // such a string.
    response.set_content("{\"suites\": [\"tovel-1.0\xFF\"], \"release-groups\": [\"stable\"]}",
                         "application/json");
    return;
  } else if (fault && fault->kind == Fault::Kind::HugeJSON) {
    std::string huge = "{\"suites\": [\"tovel-1.0\"], \"release-groups\": [\"stable\"], \"pad\": [";
    while (huge.size() < 20u * 1024 * 1024) huge += "\"0123456789abcdef\",";
    huge += "\"end\"]}";
    response.set_content(huge, "application/json");
    return;
  } else if (fault && (fault->kind == Fault::Kind::Endless || fault->kind == Fault::Kind::Drip)) {
    // Until the client gives up (a write fails) or the service stops.
    const bool drip = fault->kind == Fault::Kind::Drip;
    // The provider runs after answer() has returned and released the lock, so it locks for itself
    // and captures drip by value. It never marks the body as finished; returning false breaks it
    // off.
    response.set_chunked_content_provider(
        "application/json", [this, drip](size_t, httplib::DataSink& sink) {
          // Either one bracket per second or blocks of 64 KiB of spaces. Both are a legal
          // beginning of JSON, so a parser finds no error to stop at.
          const std::string piece = drip ? std::string("[") : std::string(64 * 1024, ' ');
          {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
          }
          if (!sink.write(piece.data(), piece.size())) return false;
          if (drip) {
            std::unique_lock lock(mutex_);
            // The pace of the drip, not a synchronisation: a stop ends it at once.
            released_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
          }
          return true;
        });
    return;
  }

  nlohmann::json suites = nlohmann::json::array();
  nlohmann::json groups = nlohmann::json::array();
  const std::string product = body["product"];
  for (const auto& subscription : body["subscriptions"]) {
    const std::string tag = subscription["tag"];
    // Both keys are checked first because operator[] on this non-const table would insert a
    // missing key. An unknown product or tag adds nothing and is no error.
    if (!options_.table.contains(product) || !options_.table[product].contains(tag)) continue;
    const auto& row = options_.table[product][tag];
    // Rows are joined in the order of the subscriptions, and duplicates are kept: two
    // subscriptions with the same tag list its suites twice.
    for (const auto& s : row.value("suites", nlohmann::json::array())) suites.push_back(s);
    for (const auto& g : row.value("release-groups", nlohmann::json::array())) groups.push_back(g);
  }
  nlohmann::json reply = nlohmann::json::object();
  // An empty fault keeps both keys with empty arrays, whereas the two tests around the assignments
  // leave a key out altogether.
  const bool empty = fault && fault->kind == Fault::Kind::Empty;
  if (!(fault && fault->kind == Fault::Kind::NoSuites)) {
    reply["suites"] = empty ? nlohmann::json::array() : suites;
  }
  if (!(fault && fault->kind == Fault::Kind::NoReleaseGroups)) {
    reply["release-groups"] = empty ? nlohmann::json::array() : groups;
  }
  response.status = 200;
  response.set_content(reply.dump(), "application/json");
}

}  // namespace standins::update
