#pragma once

// HTTP authentication as the test peers speak it: Basic and Digest (RFC 7616, MD5, qop "auth")
// challenges, and checks of the answer a client sends in "Authorization" or
// "Proxy-Authorization".

#include <string>

namespace standins::http {

enum class AuthScheme { Basic, Digest };

struct Credential {
  std::string user;
  std::string password;
};

// The value of a "WWW-Authenticate" or "Proxy-Authenticate" header.
std::string challengeHeader(AuthScheme scheme, const std::string& realm, const std::string& nonce);

// Whether `authorization` (the header's value) proves `credential` for the scheme. Digest answers
// are checked against the realm, the nonce and the request's method.
bool checkAuthorization(AuthScheme scheme, const std::string& authorization,
                        const Credential& credential, const std::string& realm,
                        const std::string& nonce, const std::string& method);

std::string base64(const std::string& bytes);

}  // namespace standins::http
