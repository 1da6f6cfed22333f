#pragma once

// The synchronous native HTTP client of the package distribution code: a session (user agent,
// proxy record, SSL flag, update-cache store flag), a connection (session and base URL) and a
// request that is sent through the process's one URL broker and blocks its caller until the
// broker's reply has run.
//
// One request at a time per process: constructing a Request replaces the shared platform
// request, the broker's route configuration (direct while the session's update-cache store flag
// is set, else the default route configuration) and the trust flag read by the server-trust
// handler. A caller builds, configures and sends one request before it constructs the next.
//
//   Session session("agent/1.0", {}, true);
//   Connection connection(session, "repo.example.com/v3");
//   Request request(connection, "GET", "suite.xml");
//   request.SetRequestFilepath("/tmp/suite.xml");
//   int status = request.Send();

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/OVNURLBroker.h"
#include "network/OVNURLResponse.h"
#include "network/utilities/HttpStringUtils.h"
#include "platform/net/URLAuthenticationChallenge.h"
#include "platform/net/URLRequest.h"

namespace utilities {

// Decides every server-trust challenge of the native client's broker: the system's roots as
// the only anchors, followed by the update caches' certificates while the trust flag is set.
class AuthChallenger {
 public:
  // A credential for the trust, or nothing (the broker cancels the challenge).
  std::optional<platform::net::URLCredential> receivedChallenge(
      const platform::net::URLAuthenticationChallenge& challenge) const;
};

namespace MacHttpClient {

// Kept in the session and never consulted: routes come from the broker configuration.
struct Proxy {
  std::string host;
  std::string port;
  std::string username;
  std::string password;
};

class Session {
 public:
  Session(std::string userAgent, Proxy proxy, bool ssl);

  // Every request uses the fixed 60-second timeout interval: the values are ignored.
  bool SetTimeouts(int connectTimeout, int sendTimeout, int receiveTimeout, int resolveTimeout);
  // With true, the requests of this session go direct and also trust the update caches'
  // certificates.
  void SetUseOrvaneCertificateStore(bool flag);

  const std::string& userAgent() const { return userAgent_; }
  const Proxy& proxy() const { return proxy_; }
  bool ssl() const { return ssl_; }
  bool useOrvaneCertificateStore() const { return useOrvaneCertificateStore_; }

 private:
  std::string userAgent_;
  Proxy proxy_;
  bool ssl_;
  bool useOrvaneCertificateStore_ = false;
};

class Connection {
 public:
  // Base URL := "https://" (SSL flag set) or "http://", then `url` without its scheme.
  Connection(Session& session, const std::string& url);

  Session& session() const { return session_; }
  const std::string& baseURL() const { return baseURL_; }

 private:
  Session& session_;
  std::string baseURL_;
};

class Request {
 public:
  // Prepares the shared platform request for join(base URL, path) with `method` and the
  // session's user agent; throws std::runtime_error for an empty user agent.
  Request(Connection& connection, const std::string& method, const std::string& path);

  // One "Name: value" line; a malformed line (no colon, empty name or value) sets the status
  // to -1 and throws std::runtime_error "Failed to append badly formatted header [...] to HTTP
  // request object".
  void AddRequestHeaders(const std::string& line);
  void AddRequestHeader_UserAgent(const std::string& userAgent);
  void AddRequestHeader_Authorization(const std::string& scheme, const std::string& value);
  // The UTC time `t` in the HTTP date form.
  void AddRequestHeader_IfModifiedSince(std::time_t t);
  void AddRequestHeader_IfNoneMatch(const std::string& tag);
  void AddRequestHeader_ContentType(const std::string& type);
  void AddRequestHeader_ContentLength(std::size_t length);
  void AddRequestHeader_VerificationAuthority(const std::string& value);

  void SetRequestPayload(const std::string& bytes);
  // A non-empty path makes Send download the response to it (only a 200 is kept; an existing
  // file there is never replaced).
  void SetRequestFilepath(const std::string& path);
  // The most bytes of response body taken, counted as they arrive; one more fails the request
  // (no body, no file). -1: no limit (the default).
  void SetMaximumResponseBodyLength(std::int64_t bytes);

  // Sends and blocks until the broker's reply has run; the HTTP status, 0 when no HTTP
  // response arrived or the transfer failed after the response's head (the final attempt
  // carries an error: a cut connection, a body over the limit).
  int Send();

  int GetStatusCode() const { return statusCode_; }
  // Whether the last Send stopped because the body ran over SetMaximumResponseBodyLength.
  bool ExceededMaximumResponseBodyLength() const { return exceededLimit_; }
  // The length of the response body; for a download, the bytes written to the target file.
  std::size_t GetContentLength() const;
  std::string Read() const { return responseBody_; }
  // The route description of the last reply of any request of the process.
  std::string GetProxyDescription() const;
  // The first response header line ("Name: value") that contains `name` anywhere.
  std::optional<std::string> GetResponseHeader(const std::string& name) const;
  // The date after `name` in the first line containing it, read as "%a, %d %b %Y %H:%M:%S"
  // (the zone is not read); nothing when no line contains `name` or the date does not parse.
  std::optional<std::tm> GetResponseHeaderAsTM(const std::string& name) const;
  const std::string& GetResponseHeaderText() const { return responseHeaders_; }
  const std::string& url() const { return url_; }

  // Throws LinuxHttpConnectionException with `code`.
  [[noreturn]] void onError(int code);

  // The route description of the last reply; empty at start.
  static std::string staticProxyDescription();

 private:
  Connection& connection_;
  int statusCode_ = 0;
  std::string responseBody_;
  std::string responseHeaders_;
  std::string url_;
  std::string targetFilePath_;
  std::uint64_t downloadedBytes_ = 0;
  bool exceededLimit_ = false;
};

// The log lines of a reply (category "updater").
void LogResults(const OVNURLResponse& response);

// The process-wide state: the one broker, the current platform request and the trust flag.
// Made on first use, never destroyed.
class NS_impl {
 public:
  explicit NS_impl(std::shared_ptr<OVNURLSessionHandler> handler);

  OVNURLBroker& broker() { return broker_; }
  // Starts the broker once (default configuration, the AuthChallenger as its handler).
  void startOnce();

  std::mutex lock;
  platform::net::URLRequest currentRequest;
  std::string proxyDescription;
  std::atomic<bool> useOrvaneCertificateStore{false};

 private:
  OVNURLBroker broker_;
  std::once_flag started_;
};

NS_impl& static_impl();

// Before the first request only (tests): the session handler the client's broker is made on.
// The process-wide handler otherwise.
void setSessionHandlerForProcess(std::shared_ptr<OVNURLSessionHandler> handler);

// The time-out of every request of the process (seconds; 60 unless set): `SetTimeouts` has no
// effect, so this is the one place a program that a test starts shortens it.
void setRequestTimeoutForProcess(double seconds);

}  // namespace MacHttpClient
}  // namespace utilities
