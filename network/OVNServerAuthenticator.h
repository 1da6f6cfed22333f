#pragma once

// Server-trust decisions for brokers whose servers carry certificates that chain to the
// system's root certificates: the chain is evaluated against those roots only, and only the
// result "unspecified" (4: valid up to one of them, nothing overriding it) is accepted. The
// result "proceed" (1), which the administrator's trust settings give to a certificate they
// trust, is refused: a self-signed server stays refused however the machine is set up.

#include <memory>

#include "platform/dispatch/Queue.h"
#include "platform/net/URLAuthenticationChallenge.h"
#include "platform/trust/Trust.h"

class OVNServerAuthenticator {
 public:
  OVNServerAuthenticator();

  // "com.orvane.serverauthenticator.taskqueue", registered with the queue watchdog.
  const std::shared_ptr<platform::dispatch::Queue>& taskQueue() const { return taskQueue_; }

  // A credential for the challenge's server trust when it is accepted; nil for any other kind of
  // challenge, one without a trust object, or a trust that is refused. Runs on taskQueue and
  // blocks the caller until it is done.
  std::optional<platform::net::URLCredential> verifyServerAuthenticationForChallenge(
      const platform::net::URLAuthenticationChallenge& challenge) const;

  // Evaluates the server's trust on taskQueue (blocking the caller; never call it on that
  // queue) and tells whether it is accepted; logs the outcome in the category "auth".
  bool verifyServerTrust(const std::shared_ptr<platform::trust::Trust>& serverTrust) const;

  // Steps shared with the default HTTPS challenge handler: the system root certificates as the
  // only anchors, then the evaluation. False (and no evaluation) when there are no roots.
  static bool evaluateAgainstSystemRoots(platform::trust::Trust& serverTrust,
                                         platform::trust::TrustResultType* result);

 private:
  std::shared_ptr<platform::dispatch::Queue> taskQueue_;
};
