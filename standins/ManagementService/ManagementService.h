#pragma once

// The stand-in of the management service: the version 1 interface that registration, tokens,
// commands, policies, fragments, flags and acknowledgements travel on, and the installer's
// deployment-information request, over TLS on loopback. A plain-HTTP control port lets tests and
// scripts set policies, fragments and flags, queue commands, forget endpoints, script answers and
// read the request journal.
//
// Paths (after the base path):
//   POST   /register                                   Basic "id:pw:token" -> base64 "id:password"
//   POST   /authenticate/endpoint/{id}/role/endpoint/  -> {"access_token", "device_id", ...}
//   GET    /commands/applications/{ids}/endpoint/{id}  -> <commands> document
//   GET    /policy/application/{app}/{policy id}
//   GET    /policy/fragment/application/{app}/{fragment id}
//   GET    /flags/endpoint/{id}                        -> JSON object ("{}" by default)
//   DELETE /commands/endpoint/{id}/{command id}        (404 when unknown)
//   POST   /install/deployment-info/3                  Basic base64(customer token)
// Every call but the last two checks Basic "id:pw[:token]" of a known endpoint; an unknown or
// forgotten one gets 401 with `WWW-Authenticate: Basic realm="register"`.
//
// Control port (plain HTTP, 127.0.0.1):
//   PUT  /policy/{app}            body: the policy text (a new policy id each time)
//   PUT  /fragment/{app}/{id}     body: the fragment text
//   PUT  /flags/{endpoint}        body: a JSON object
//   POST /commands/{endpoint}     body: one raw <command> element (its <id> acknowledges it)
//   POST /forget/{endpoint}
//   POST /script                  body: {"path", "times", "status", "headers", "body", "drop"}
//   POST /deployment              body: the reply of the deployment request (status and body)
//   GET  /journal                 the requests as a JSON array
//   GET  /endpoints               the registered endpoints as a JSON array

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/codesign/Identity.h"
#include "standins/http/Server.h"

namespace standins::management {

// The namespace of the computer-status document, shared with the management client.
std::string computerStatusNamespace();

struct Options {
  std::uint16_t port = 0;
  std::uint16_t controlPort = 0;
  std::string basePath;  // "" or "/something", no trailing slash
  // The TLS identity; the test PKI's loopback server when not given.
  std::optional<platform::codesign::Identity> identity;
  std::vector<std::string> registrationTokens;
  // Customer tokens of the deployment request, each with the registration token it gives.
  std::vector<std::pair<std::string, std::string>> customerTokens;
  std::vector<std::pair<std::string, std::string>> policies;  // application id -> policy text
  int policyAfter = 0;       // command fetches of an endpoint before its policies are offered
  int tokenLifetime = 3600;  // seconds, "expires_in" of tokens
  std::string tenantId = "tenant-1";
  std::string journalFile;  // JSON lines of every request, when set
  // When set, every credential issued so far as a JSON array of {"access_token", "tenant_id",
  // "device_id"} (tokens) and {"endpoint_id", "endpoint_password"} (registrations), rewritten
  // (mode 0600, through a temporary file) at each issue: the update service stand-in accepts
  // exactly these tokens (its `--issued`), and tests look for the secrets in their logs.
  std::string issuedFile;
};

// One answer scripted for a path: played `times` times before the path answers normally.
struct ScriptedAnswer {
  std::string path;  // after the base path
  int times = 1;
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop = false;  // close the connection without an answer
};

class ManagementService {
 public:
  explicit ManagementService(Options options);
  ~ManagementService();
  ManagementService(const ManagementService&) = delete;
  ManagementService& operator=(const ManagementService&) = delete;

  // Binds both ports and serves; throws std::runtime_error when a port cannot be bound.
  void start();
  void stop();

  std::string baseURL() const;     // "https://127.0.0.1:<port><base path>"
  std::string controlURL() const;  // "http://127.0.0.1:<control port>"

  void setPolicy(const std::string& appId, const std::string& text);
  void setFragment(const std::string& appId, const std::string& fragmentId,
                   const std::string& text);
  void setFlags(const std::string& endpointId, const std::string& json);
  // false when the element has no <id>.
  bool queueCommand(const std::string& endpointId, const std::string& commandElement);
  void forget(const std::string& endpointId);
  void script(ScriptedAnswer answer);
  void setDeploymentReply(int status, std::string body);

  std::vector<standins::http::JournalEntry> journal() const;
  std::vector<std::string> endpointIds() const;

 private:
  struct Endpoint {
    std::string password;
    bool forgotten = false;
    int commandFetches = 0;
    std::map<std::string, std::string> queued;        // command id -> element
    std::map<std::string, std::string> policyOffers;  // command id -> application id
    std::map<std::string, int> acknowledgedPolicy;    // application id -> policy generation
    std::string flags = "{}";
  };
  struct Policy {
    std::string text;
    int generation = 0;
  };

  void installRoutes();
  // Adds issued credentials to the issued file (under the lock).
  void recordIssued(const nlohmann::json& entry);
  void installControlRoutes();
  // The scripted answer for the request, when one is due (taken under the lock).
  bool playScript(const standins::http::Request& request, standins::http::Response& response);
  // The endpoint the request's credentials name, when they are a known endpoint's.
  Endpoint* authenticated(const standins::http::Request& request, std::string* id = nullptr);
  void refuse(standins::http::Response& response) const;
  std::string commandsDocument(const std::string& endpointId, Endpoint& endpoint,
                               const std::vector<std::string>& appIds);

  Options options_;
  std::unique_ptr<standins::http::Server> server_;
  std::unique_ptr<standins::http::Server> control_;

  mutable std::mutex mutex_;
  std::set<std::string> tokens_;
  std::map<std::string, std::string> customerTokens_;
  std::map<std::string, Endpoint> endpoints_;
  std::map<std::string, Policy> policies_;
  std::map<std::pair<std::string, std::string>, std::string> fragments_;
  std::vector<ScriptedAnswer> scripts_;
  std::optional<std::pair<int, std::string>> deploymentReply_;
  std::uint64_t nextId_ = 1;
  std::uint64_t nextSeq_ = 1;
  std::vector<std::string> issued_;  // JSON objects of the issued tokens
};

}  // namespace standins::management
