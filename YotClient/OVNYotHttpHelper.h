#pragma once

// The conventions of every request of the management-service client: one process-wide helper
// owning the client's URL broker, answering its authentication challenges (the pinned server
// trust, the endpoint's Basic credentials), building the common headers and reading the reply
// record; and the small companions of the version 1 interface.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "YotClient/OVNYotServerAuthenticator.h"
#include "network/OVNURLBroker.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"

class OVNYotAuthentication {
 public:
  // "Basic " + base64 of "id:password:token" (unset values are empty texts).
  static std::string authStringForId(const std::string& endpointId, const std::string& password,
                                     const std::string& regToken);
  // The registration's credentials reply (base64 of "id:password"): exactly two texts, or nothing.
  static std::optional<std::pair<std::string, std::string>> credentialsFromData(
      const platform::foundation::Data& data);
  static bool canAuthenticateAgainstProtectionSpace(const platform::net::URLProtectionSpace& space);
};

class OVNYotHttpStatus {
 public:
  static bool isSuccess(std::int32_t status);   // 200, 201, 204
  static bool isNotFound(std::int32_t status);  // 404
  static int errorType(std::int32_t status);    // 0 success, 3 not found, 1 otherwise
};

class OVNYotUtils {
 public:
  using RandomSource = std::function<std::uint32_t()>;  // uniform in [0, 2^29)
  // A whole number of seconds in [base, 2 x base), base = 20 x 2^(min(max(n,1),8)-1) capped at
  // 1800.
  static std::uint64_t retryIntervalSeconds(std::uint64_t retryCount);
  static std::uint64_t retryIntervalSeconds(std::uint64_t retryCount, const RandomSource& random);
};

// "YotConnectionErrorDomain": the HTTP status as the code, the platform's text for it as the
// localized description.
platform::foundation::Error yotConnectionError(std::int64_t status);

// What a version 1 broker reads from every reply, in the order the conventions read it.
struct OVNYotReply {
  platform::foundation::Value::Dictionary finalAttempt;
  std::string compactDescription;
  std::optional<platform::foundation::Error> error;
  bool needsReregistration = false;  // read before the status
  std::uint64_t status = 0;
  std::string proxyText;
  std::uint64_t brokerConfigType = 0;
  bool reachedServer = false;  // "httpStatusSuccess" is 1
};

class OVNYotHttpHelper : public std::enable_shared_from_this<OVNYotHttpHelper> {
 public:
  // The helper of the process, made once.
  static std::shared_ptr<OVNYotHttpHelper> sharedHelper();
  // A helper of its own, on the given session handler and configuration (tests).
  static std::shared_ptr<OVNYotHttpHelper> create(
      std::shared_ptr<OVNURLSessionHandler> handler,
      std::shared_ptr<OVNURLBrokerConfiguration> configuration);
  ~OVNYotHttpHelper();

  // The common version 1 headers, in order: Content-Type, Customer-Id (when set), Authorization,
  // User-Agent.
  std::vector<std::pair<std::string, std::string>> yotHttpHeader() const;
  std::shared_ptr<OVNURLBroker> sessionBroker();
  void setSessionConfig(std::shared_ptr<OVNURLBrokerConfiguration> configuration);
  std::shared_ptr<OVNURLBrokerConfiguration> sessionConfig();
  // Rebuilds the broker's sessions after a failure; never waited for.
  void resetSession();
  OVNAuthenticationAnswer handleAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge& challenge,
      const platform::net::URLRequest& request);
  std::uint64_t extractStatusCode(const platform::foundation::Value::Dictionary& finalAttempt);
  void resetReregistration();
  std::string description() const;

  // Reads a reply record as every version 1 broker does: logs a cookie's presence under the tag
  // "cookies" with `cookieMessage` (the value masked), reads the flag, then the status, and
  // resets the flag.
  OVNYotReply readReply(const std::shared_ptr<OVNURLResponse>& response, const char* cookieMessage);

  // A version 1 request: "%@%@" of server and path, no cache, 60 seconds, the common headers
  // for this identity (copied into the helper first). Nothing when the server is not https:
  // pinning protects only TLS, so no credential is ever built for anything else.
  std::optional<platform::net::URLRequest> makeRequest(const std::string& server,
                                                       const std::string& path,
                                                       const std::string& method,
                                                       const std::optional<std::string>& endpointId,
                                                       const std::optional<std::string>& password);

  bool needsReregistration() const { return needsReregistration_; }
  void setNeedsReregistration(bool value) { needsReregistration_ = value; }

#define ORV_YOT_PROPERTY(Type, name, Name) \
  Type name() const {                      \
    std::lock_guard lock(mutex_);          \
    return name##_;                        \
  }                                        \
  void set##Name(Type value) {             \
    std::lock_guard lock(mutex_);          \
    name##_ = std::move(value);            \
  }
  ORV_YOT_PROPERTY(std::optional<std::string>, customerId, CustomerId)
  ORV_YOT_PROPERTY(std::optional<std::string>, endpointId, EndpointId)
  ORV_YOT_PROPERTY(std::optional<std::string>, deviceId, DeviceId)
  ORV_YOT_PROPERTY(std::optional<std::string>, tenantId, TenantId)
  ORV_YOT_PROPERTY(std::optional<std::string>, jwtToken, JwtToken)
  ORV_YOT_PROPERTY(std::optional<std::string>, password, Password)
  ORV_YOT_PROPERTY(std::shared_ptr<OVNYotServerAuthenticator>, serverAuthenticator,
                   ServerAuthenticator)
  ORV_YOT_PROPERTY(std::optional<std::string>, regToken, RegToken)
  ORV_YOT_PROPERTY(std::optional<std::string>, version, Version)
#undef ORV_YOT_PROPERTY

 private:
  OVNYotHttpHelper() = default;
  void start(std::shared_ptr<OVNURLSessionHandler> handler,
             std::shared_ptr<OVNURLBrokerConfiguration> configuration);

  mutable std::mutex mutex_;
  std::atomic<bool> needsReregistration_{false};
  std::optional<std::string> customerId_, endpointId_, deviceId_, tenantId_, jwtToken_, password_,
      regToken_, version_;
  std::shared_ptr<OVNYotServerAuthenticator> serverAuthenticator_;
  std::shared_ptr<OVNURLBrokerConfiguration> sessionConfig_;  // on taskQueue_
  std::shared_ptr<OVNURLBroker> urlBroker_;                   // on taskQueue_
  std::shared_ptr<platform::dispatch::Queue> taskQueue_;
};

// Percent-encodes a path segment: unreserved characters (and ";", which joins application ids)
// stay, so an identifier from a reply cannot re-target a request.
std::string OVNYotPathSegment(const std::string& text);
