#pragma once

// The stand-in of the update service: which suites and release groups a device is to receive.
//
//   POST /v3/{tenant}/{device}   Authorization "Bearer <token>", Content-Type "application/json",
//                                body {"schema_version": 1, "product", "platform_token",
//                                      "server": bool, "subscriptions": [{"id", "tag"}...]}
//   -> 200 {"suites": [...], "release-groups": [...]} from a table keyed by product and tag.
//
// 401 without the token, 404 for another tenant or device, 400 for another content type or a body
// that is not such a request. A fault replaces the next answers (a status, a body that is not
// JSON, a reply without one of the keys, empty lists, or a reply held until released). A plain
// control port takes new faults and releases held replies:
//   PUT  /fault     body: {"kind": "status"|"not-json"|"no-suites"|"no-release-groups"|"empty"|
//                          "hold", "status": N, "times": N}   (times -1: every request)
//   POST /release   ends every hold now
//   GET  /requests  the requests so far, as a JSON array

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/codesign/Identity.h"
#include "standins/http/Server.h"

namespace standins::update {

struct Fault {
  // NotUTF8: suites whose text holds a byte that is not UTF-8. The hostile replies: Endless (a
  // chunked body that never ends), HugeJSON (a valid 20 MiB JSON reply), Drip (one byte a
  // second, for ever).
  enum class Kind {
    Status,
    NotJSON,
    NoSuites,
    NoReleaseGroups,
    Empty,
    Hold,
    NotUTF8,
    Endless,
    HugeJSON,
    Drip
  };
  Kind kind = Kind::Status;
  int status = 500;
  int times = 1;  // -1: every request from now on
};

// Parses a fault as the control port and the command line take it; nothing when unknown.
std::optional<Fault> parseFault(const nlohmann::json& json);

struct Options {
  std::uint16_t port = 0;
  std::uint16_t controlPort = 0;
  bool tls = true;
  std::optional<platform::codesign::Identity> identity;  // test PKI's loopback server when absent
  std::string token;
  std::string tenant;
  std::string device;
  // When set, the credentials the management service issued (its `--issued` file, a JSON array
  // of {"access_token", "tenant_id", "device_id"}), read on every request: a request passes only
  // with one entry's token, tenant and device. Takes the place of token, tenant and device.
  std::string issuedFile;
  // {"<product>": {"<tag>": {"suites": [...], "release-groups": [...]}}}
  nlohmann::json table = nlohmann::json::object();
  std::string logFile;  // one JSON line per request: path, headers, body
  std::vector<Fault> faults;
};

class UpdateService {
 public:
  explicit UpdateService(Options options);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  void start();
  void stop();
  std::string baseURL() const;
  std::string controlURL() const;

  void addFault(Fault fault);
  void release();
  nlohmann::json requests() const;

 private:
  void answer(const standins::http::Request& request, standins::http::Response& response);
  std::optional<Fault> takeFault();
  void log(const standins::http::Request& request);

  Options options_;
  std::unique_ptr<standins::http::Server> server_;
  std::unique_ptr<standins::http::Server> control_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t releaseGeneration_ = 0;
  bool stopping_ = false;
  nlohmann::json requests_ = nlohmann::json::array();
};

}  // namespace standins::update
