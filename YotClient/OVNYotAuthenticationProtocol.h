#pragma once

// What every handler of the management client asks its owner when a server challenges a
// request: the owner (the client facade) answers through its pinned server authenticator.

#include <optional>
#include <string>

#include "platform/net/URLAuthenticationChallenge.h"

class OVNYotAuthenticationProtocol {
 public:
  virtual ~OVNYotAuthenticationProtocol() = default;
  // A credential, or nothing to refuse the challenge.
  virtual std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
      const std::string& password) = 0;
};

// YES when none of the three is absent and none is the empty text.
inline bool OVNYotValidateServerCredentials(const std::optional<std::string>& server,
                                            const std::optional<std::string>& endpointId,
                                            const std::optional<std::string>& password) {
  return server && endpointId && password && !server->empty() && !endpointId->empty() &&
         !password->empty();
}
