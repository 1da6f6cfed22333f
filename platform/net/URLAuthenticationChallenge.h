#pragma once

// Authentication challenges of a task: server trust, HTTP Basic and Digest from a server (401)
// or a proxy (407), and the credentials and dispositions that answer them.

#include "platform/net/URLRequest.h"
#include "platform/trust/Trust.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::net {

inline constexpr const char* NSURLAuthenticationMethodServerTrust =
    "NSURLAuthenticationMethodServerTrust";
inline constexpr const char* NSURLAuthenticationMethodHTTPBasic =
    "NSURLAuthenticationMethodHTTPBasic";
inline constexpr const char* NSURLAuthenticationMethodHTTPDigest =
    "NSURLAuthenticationMethodHTTPDigest";
inline constexpr const char* NSURLProtectionSpaceHTTP = "http";
inline constexpr const char* NSURLProtectionSpaceHTTPS = "https";
inline constexpr const char* NSURLProtectionSpaceHTTPProxy = "http";
inline constexpr const char* NSURLProtectionSpaceHTTPSProxy = "https";

struct URLProtectionSpace {
  std::string host;
  int port = 0;
  std::string protocol;  // "http" or "https" (of the server, or of the proxy's kind)
  std::optional<std::string> realm;
  std::string authenticationMethod;
  bool isProxy = false;
  std::optional<std::string> proxyType;  // for a proxy: "http" or "https"
  // For server trust: the peer's chain judged for this host (an SSL server policy).
  std::shared_ptr<trust::Trust> serverTrust;
};

enum class URLCredentialPersistence { None = 0, ForSession = 1, Permanent = 2 };

struct URLCredential {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::shared_ptr<trust::Trust> trust;  // a credential for a server trust
  URLCredentialPersistence persistence = URLCredentialPersistence::None;

  static URLCredential withUser(std::string user, std::string password,
                                URLCredentialPersistence persistence) {
    return URLCredential{std::move(user), std::move(password), nullptr, persistence};
  }
  static URLCredential forTrust(std::shared_ptr<trust::Trust> t) {
    return URLCredential{std::nullopt, std::nullopt, std::move(t), URLCredentialPersistence::None};
  }
};

enum class URLSessionAuthChallengeDisposition {
  UseCredential = 0,
  PerformDefaultHandling = 1,
  CancelAuthenticationChallenge = 2,
  RejectProtectionSpace = 3,
};

struct URLAuthenticationChallenge {
  URLProtectionSpace protectionSpace;
  std::int64_t previousFailureCount = 0;
  std::optional<HTTPURLResponse> failureResponse;
  std::optional<foundation::Error> error;
};

}  // namespace platform::net
