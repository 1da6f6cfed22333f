#pragma once
// The stand-in of the content network and of an update cache: serves a generated repository
// folder under a base path, over HTTP or HTTPS on loopback.
//
//   GET <base>/{suite,supplement,package,delta}/<name>
//     200 with Content-Length and Last-Modified (the file's time); If-Modified-Since equal to
//     that time gives 304 with Last-Modified. Other paths: 404.
//
// Fault scripts per request path, played in order before normal serving; from a JSON file and
// replaceable through the control port:
//   {"<path>": [{"kind": "status", "status": 202, "times": 3},   // "bytes": N for a body
//               {"kind": "not-modified", "last-modified": "<HTTP date>"},   // or without it
//               {"kind": "truncated", "bytes": 10},       // whole length declared, then closed
//               {"kind": "slow", "bytes": 1024, "delay-ms": 20},
//               {"kind": "oversized", "bytes": 4096},     // that many bytes more than the file
//               {"kind": "changed-byte", "offset": 7}]}   // one byte flipped (default: middle)
//   control: PUT /faults with such an object replaces the scripts of the paths it names.
//
// With requireVerificationAuthority, a package request whose "X-Verification-Authority" is
// missing or names a document ("suite/<file>", "supplement/<file>") that does not list the
// package answers 400. Every request is one JSON line in the log file: path, If-Modified-Since,
// X-Verification-Authority, User-Agent, status.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/codesign/Identity.h"
#include "standins/http/Server.h"

namespace standins::repository {

struct ServeFault {
  enum class Kind { Status, NotModified, Truncated, Slow, Oversized, ChangedByte };
  Kind kind = Kind::Status;
  int times = 1;
  int status = 500;
  std::optional<std::string> lastModified;
  std::size_t bytes = 0;
  std::size_t delayMs = 0;
  std::optional<std::size_t> offset;
};

// Throws std::runtime_error on an unknown kind or a value of the wrong type.
std::map<std::string, std::vector<ServeFault>> parseFaultScripts(const nlohmann::json& json);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string httpDate(std::int64_t seconds);
std::optional<std::int64_t> parseHttpDate(const std::string& text);

class RepositoryServer {
 public:
  struct Options {
    std::filesystem::path root;
    std::string basePath = "/repo";
    std::uint16_t port = 0;
    std::uint16_t controlPort = 0;
    bool tls = true;
    std::optional<platform::codesign::Identity> identity;
    std::string logFile;
    bool requireVerificationAuthority = false;
    std::filesystem::path certificates;  // root certificates of the documents; root/"certs"
    std::map<std::string, std::vector<ServeFault>> faults;
  };

  explicit RepositoryServer(Options options);
  ~RepositoryServer();
  RepositoryServer(const RepositoryServer&) = delete;
  RepositoryServer& operator=(const RepositoryServer&) = delete;

  void start();
  void stop();
  std::string baseURL() const;  // scheme, host, port and base path, without a final slash
  std::string controlURL() const;
  void setFaults(const std::map<std::string, std::vector<ServeFault>>& faults);

 private:
  void serve(const http::Request& request, http::Response& response);
  std::optional<ServeFault> takeFault(const std::string& path);
  bool authorityLists(const std::string& authority, const std::string& package) const;
  void log(const http::Request& request, int status);

  Options options_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Server> control_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};

}  // namespace standins::repository
