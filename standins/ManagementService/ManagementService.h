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
//   PUT    /statuses/endpoint/{id}                     statuses document -> 200 (malformed: 400)
//   POST   /events/endpoint/{id}                       events document -> 200 (malformed: 400)
//   GET    /push/endpoint/{id}                         200 text/event-stream, held open: each
//          queued push command as "id: <n>", "data: <commands document on one line>", a blank
//          line; a ":" comment every keep-alive period (when set)
//   POST   /v2/data_feed/device/{d}/feed_id/scheduled_query   Bearer, deflate body -> 200
//   POST   /v2/responses/device/{d}/app_id/{a}/correlation_id/{c} Bearer, deflate body -> 200
//   POST   /v2/migrate                                 Bearer <migration token>, status -> JSON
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
//   POST /v2/migration-token      body: a further token that /v2/migrate accepts
//   GET  /v2/uploads              the version 2 uploads accepted, bodies inflated, in base64
//   GET  /v2/migrated             the endpoints registered by migrations
//   GET  /v2/migration-statuses   the computer status each of them sent, in the same order
//   POST /v2/hold-migrations      body: n (default 1): the next n migrations wait for a release
//   GET  /v2/held-migrations/{n}  "true" once n migrations are held at once ("false" after 30 s)
//   POST /v2/release-migrations   lets the held migrations go on
//   GET  /journal                 the requests as a JSON array
//   GET  /endpoints               the registered endpoints as a JSON array
//   POST /push/{endpoint}         body: a commands document, queued for the push stream
//   POST /push-raw/{endpoint}     body: bytes written as they are to the endpoint's open streams
//   POST /push-close              ends every open push stream
//   GET  /push-streams            the number of open push streams
//   GET  /statuses                the latest status per app id: {appId: {endpoint, body, ...}}
//   GET  /events                  every event in arrival order: [{batch, seq, appId, body, ...}]

#include <chrono>
#include <condition_variable>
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
  int pushKeepAliveMs = 0;  // period of the push streams' ":" comments; 0: none
  // When set, every credential issued so far as a JSON array of {"access_token", "tenant_id",
  // "device_id"} (tokens) and {"endpoint_id", "endpoint_password"} (registrations), rewritten
  // (mode 0600, through a temporary file) at each issue: the update service stand-in accepts
  // exactly these tokens (its `--issued`), and tests look for the secrets in their logs.
  std::string issuedFile;
  // Tokens that `POST /v2/migrate` accepts as its bearer (more through the control port).
  std::vector<std::string> migrationTokens;
};

// An upload of the version 2 interface as the stand-in accepted it (body inflated).
struct V2Upload {
  std::string kind;  // "data_feed" or "response"
  std::string device, appId, correlationId;
  std::string deviceHeader, tenantHeader;  // "x-device-id", "x-tenant-id" ("" when absent)
  std::string body;
  std::size_t compressedLength = 0;
};

// A status as the stand-in received it (the latest per app id).
struct ReceivedStatus {
  std::string endpointId, appId, creationTime, ttl, body;
};

// An event as the stand-in received it, in arrival order.
struct ReceivedEvent {
  std::string endpointId;
  int batch = 0;  // the POST that carried it, from 0
  std::string seq, appId, creationTime, ttl, body, id;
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
  // Version 2 (ManagementServiceV2.cpp): a further migration token; the uploads accepted; the
  // endpoints registered by migrations and the computer status each sent.
  void addMigrationToken(const std::string& token);
  std::vector<V2Upload> v2Uploads() const;
  std::vector<std::string> migratedEndpoints() const;
  std::vector<std::string> migrationStatuses() const;

  std::vector<standins::http::JournalEntry> journal() const;
  std::vector<std::string> endpointIds() const;

  // Push: a commands document (new lines dropped) goes out as one event on the endpoint's
  // stream, at once when one is open, else when the next one opens.
  void queuePushCommand(const std::string& endpointId, const std::string& commandsDocument);
  // Bytes written as they are to the endpoint's open streams (dropped when none is open).
  void sendPushRaw(const std::string& endpointId, const std::string& bytes);
  void closePushStreams();
  std::size_t openPushStreams() const;
  // Waits until `count` push streams are open; false when `bound` passed first.
  bool waitForPushStreams(std::size_t count, std::chrono::milliseconds bound) const;

  std::map<std::string, ReceivedStatus> statuses() const;
  std::vector<ReceivedEvent> events() const;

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
  struct PushStream {
    std::string endpointId;
    std::string out;  // bytes waiting to be written
    bool closed = false;
  };
  struct Policy {
    std::string text;
    int generation = 0;
  };

  void installRoutes();
  // Adds issued credentials to the issued file (under the lock).
  void recordIssued(const nlohmann::json& entry);
  void installControlRoutes();
  // Version 2: the bearer-checked routes (under the lock; false when the path is not one of
  // them), the issued token recorded, the control routes.
  struct V2State;
  bool serveV2(const standins::http::Request& request, const std::string& path,
               standins::http::Response& response);
  void recordV2Token(const nlohmann::json& reply);
  void installV2ControlRoutes();
  std::shared_ptr<V2State> v2_;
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

  bool acceptStatuses(const std::string& endpointId, const std::string& body);
  bool acceptEvents(const std::string& endpointId, const std::string& body);
  void openPushStream(const std::string& endpointId, const standins::http::Request& request,
                      standins::http::Response& response);
  std::string pushEvent(const std::string& commandsDocument);

  mutable std::condition_variable pushChanged_;
  bool stopping_ = false;
  std::map<std::string, std::vector<std::string>> pendingPush_;  // endpoint -> events
  std::vector<std::shared_ptr<PushStream>> streams_;
  std::uint64_t nextPushId_ = 1;
  std::map<std::string, ReceivedStatus> statuses_;
  std::vector<ReceivedEvent> events_;
  int nextBatch_ = 0;
  std::vector<std::string> issued_;  // JSON objects of the issued tokens
};

}  // namespace standins::management
