// The stand-in's version 2 interface: uploads of the data feed and of command responses, checked
// against the bearer tokens this service issued, and the migration of an endpoint to this
// service.

#include <openssl/rand.h>

#include <pugixml.hpp>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "standins/ManagementService/ManagementService.h"
#include "standins/http/Auth.h"

namespace standins::management {

using standins::http::Request;
using standins::http::Response;

// State behind the version 2 routes. recordV2Token, serveV2 or addMigrationToken creates it on
// first use, so the getters must cope with a null v2_ and then answer an empty list.
// addMigrationToken and the getters lock mutex_ themselves; recordV2Token and serveV2 take no lock
// in their bodies, so exclusion has to come from their caller.
struct ManagementService::V2State {
  struct Token {
    std::string device;
    // On the steady clock, so a change of the wall clock neither extends nor ends a token.
    std::chrono::steady_clock::time_point expires;
  };
  std::map<std::string, Token> tokens;  // access token -> its device and expiry
  std::set<std::string> migrationTokens;
  std::vector<V2Upload> uploads;
  // Grows in step with migrationStatuses: entry i of both belongs to the same migration.
  std::vector<std::string> migrated;
  std::vector<std::string> migrationStatuses;  // the computer status of each migration, in order
  // Not reset or reused, so ids differ even if their random parts were equal.
  std::uint64_t nextMigrated = 1;
};

namespace {

// Answers random bytes as twice as many lowercase hex digits: hex(4) gives 8 characters.
std::string hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  // RAND_bytes answers 1 on success. Going on after a failure would turn the zero-filled buffer
  // into a predictable password.
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buffer) {
    // High half first: the byte 0xaf gives digits[10] and digits[15], "af".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Answers an empty string when the header is absent or has another scheme. The prefix is matched
// with its case, so "bearer x" counts as no token.
std::string bearer(const Request& request) {
  const std::string header = request.get_header_value("Authorization");
  return header.rfind("Bearer ", 0) == 0 ? header.substr(7) : std::string();
}

// A computer-status document: an element "computerStatus" as the root.
bool isComputerStatus(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str(), pugi::parse_default & ~pugi::parse_doctype)) return false;
  // Without a root element this is a null node with an empty name, which fails the comparison
  // below.
  std::string name = doc.document_element().name();
  // Drops the namespace prefix: in "ns:computerStatus" the colon is at 2, so the name starts at 3.
  // The namespace itself is not compared.
  if (auto colon = name.rfind(':'); colon != std::string::npos) name = name.substr(colon + 1);
  return name == "computerStatus";
}

}  // namespace

// Makes an issued access token valid for uploads of its device. The reply must hold access_token,
// device_id and expires_in. Recording the same token again replaces its entry, and a lifetime of 0
// is expired at the first check, since serveV2 compares with >=.
void ManagementService::recordV2Token(const nlohmann::json& reply) {
  if (!v2_) v2_ = std::make_shared<V2State>();
  v2_->tokens[reply["access_token"].get<std::string>()] = {
      reply["device_id"].get<std::string>(),
      std::chrono::steady_clock::now() + std::chrono::seconds(reply["expires_in"].get<int>())};
}

// Answers false, with the response untouched, for a path outside /v2/; true means the response is
// settled, refusals included. The path must come without the base path, because the patterns start
// at /v2/.
bool ManagementService::serveV2(const Request& request, const std::string& path,
                                Response& response) {
  if (path.rfind("/v2/", 0) != 0) return false;
  if (!v2_) v2_ = std::make_shared<V2State>();
  static const std::regex feed("/v2/data_feed/device/([^/]+)/feed_id/scheduled_query");
  static const std::regex answer(
      "/v2/responses/device/([^/]+)/app_id/([^/]+)/correlation_id/([^/]+)");
  std::smatch m;
  if (request.method == "POST" && path == "/v2/migrate") {
    const std::string token = bearer(request);
    const bool known = v2_->migrationTokens.count(token) ||
                       std::find(options_.migrationTokens.begin(), options_.migrationTokens.end(),
                                 token) != options_.migrationTokens.end();
    // The empty token is refused separately, because an empty string may have been added to the
    // accepted ones, for instance by an empty body on the control route.
    if (token.empty() || !known) {
      response.status = 401;
      return true;
    }
    if (!isComputerStatus(request.body)) {
      response.status = 400;
      return true;
    }
    const std::string id = "mig-" + std::to_string(v2_->nextMigrated++) + "-" + hex(4);
    // The id is new, so this creates the endpoint in the map. Its password is set before the reply
    // copies it. No upload token is issued here; that takes a call of recordV2Token.
    Endpoint& endpoint = endpoints_[id];
    endpoint.password = hex(12);
    v2_->migrated.push_back(id);
    v2_->migrationStatuses.push_back(request.body);
    nlohmann::json reply = {{"endpoint_id", id},
                            {"device_id", "device-" + id},
                            {"tenant_id", options_.tenantId},
                            {"password", endpoint.password}};
    response.status = 200;
    response.set_content(reply.dump(), "application/json");
    return true;
  }
  const bool isFeed = std::regex_match(path, m, feed);
  // The second pattern is tried only if the first failed, so m keeps the captures of the one that
  // matched. Group 1 is the device in both, which lets one check below serve both kinds.
  if (request.method != "POST" || (!isFeed && !std::regex_match(path, m, answer))) {
    response.status = 404;
    return true;
  }
  auto token = v2_->tokens.find(bearer(request));
  if (token == v2_->tokens.end() || std::chrono::steady_clock::now() >= token->second.expires) {
    response.status = 401;
    return true;
  }
  // The token is valid here but belongs to another device, hence 403 and not 401.
  if (m[1] != token->second.device) {
    response.status = 403;
    return true;
  }
  // The server inflated the body already (it takes "deflate" and "gzip" request bodies); what
  // arrived must be what the client announced.
  const std::string announced = request.get_header_value("X-Uncompressed-Content-Length");
  // The length is compared as text: a body of 15 bytes needs exactly "15", and an absent header
  // fails.
  if (request.get_header_value("Content-Encoding") != "deflate" ||
      announced != std::to_string(request.body.size())) {
    response.status = 400;
    return true;
  }
  V2Upload upload;
  upload.kind = isFeed ? "data_feed" : "response";
  upload.device = m[1];
  if (!isFeed) {
    upload.appId = m[2];
    upload.correlationId = m[3];
  }
  // Both headers are kept as sent, without a check against the path, so that a test can judge
  // them.
  upload.deviceHeader = request.get_header_value("x-device-id");
  upload.tenantHeader = request.get_header_value("x-tenant-id");
  upload.body = request.body;
  const std::string length = request.get_header_value("Content-Length");
  // Content-Length counts the bytes on the wire, before inflation. An absent header is recorded as
  // 0.
  upload.compressedLength = std::strtoul(length.c_str(), nullptr, 10);
  v2_->uploads.push_back(std::move(upload));
  response.status = 200;
  response.set_content("{}", "application/json");
  return true;
}

void ManagementService::addMigrationToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (!v2_) v2_ = std::make_shared<V2State>();
  v2_->migrationTokens.insert(token);
}

// Answers a copy made under the lock, so the caller can walk it while uploads go on.
std::vector<V2Upload> ManagementService::v2Uploads() const {
  std::lock_guard lock(mutex_);
  return v2_ ? v2_->uploads : std::vector<V2Upload>{};
}

std::vector<std::string> ManagementService::migratedEndpoints() const {
  std::lock_guard lock(mutex_);
  return v2_ ? v2_->migrated : std::vector<std::string>{};
}

std::vector<std::string> ManagementService::migrationStatuses() const {
  std::lock_guard lock(mutex_);
  return v2_ ? v2_->migrationStatuses : std::vector<std::string>{};
}

// The handlers hold this, so the service must outlive its control routes. The lists are reached
// through the locking getters, so a handler must not hold mutex_ around them.
void ManagementService::installV2ControlRoutes() {
  control_->route("POST", "/v2/migration-token",
                  [this](const Request& request, Response& response) {
                    addMigrationToken(request.body);
                    response.status = 204;
                  });
  control_->route("GET", "/v2/uploads", [this](const Request&, Response& response) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& u : v2Uploads()) {
      // The body goes out as base64 because it may hold bytes that are not UTF-8, on which dump()
      // would throw.
      out.push_back({{"kind", u.kind},
                     {"device", u.device},
                     {"appId", u.appId},
                     {"correlationId", u.correlationId},
                     {"x-device-id", u.deviceHeader},
                     {"x-tenant-id", u.tenantHeader},
                     {"compressedLength", u.compressedLength},
                     {"bodyBase64", standins::http::base64(u.body)}});
    }
    response.set_content(out.dump(), "application/json");
  });
  control_->route("GET", "/v2/migrated", [this](const Request&, Response& response) {
    response.set_content(nlohmann::json(migratedEndpoints()).dump(), "application/json");
  });
  // Migration answers held back: the next `count` (the body, 1 when empty) wait until released
  // (or a minute); the wait for `n` held at once answers "true" or, after its bound, "false".
  control_->route("POST", "/v2/hold-migrations",
                  [this](const Request& request, Response& response) {
                    standins::http::Fault fault;
                    fault.kind = standins::http::Fault::Kind::Stall;
                    fault.times = request.body.empty() ? 1 : std::atoi(request.body.c_str());
                    fault.delay = std::chrono::minutes(1);
                    // Unlike the path given to serveV2, this one includes the base path.
                    server_->addFault(options_.basePath + "/v2/migrate", fault);
                    response.status = 204;
                  });
  control_->route(
      "GET", "/v2/held-migrations/([0-9]+)", [this](const Request& request, Response& response) {
        const auto count = std::strtoul(
            request.path.substr(std::string("/v2/held-migrations/").size()).c_str(), nullptr, 10);
        // Blocks this request for up to 30 seconds, so a client needs a longer read timeout to see
        // "false".
        const bool held = server_->waitForStalls(count, std::chrono::seconds(30));
        response.set_content(held ? "true" : "false", "text/plain");
      });
  control_->route("POST", "/v2/release-migrations", [this](const Request&, Response& response) {
    server_->releaseStalls();
    response.status = 204;
  });
  control_->route("GET", "/v2/migration-statuses", [this](const Request&, Response& response) {
    response.set_content(nlohmann::json(migrationStatuses()).dump(), "application/json");
  });
}

}  // namespace standins::management
