/*
 * Judges a server's certificate chain by making the keychain's root certificates its only anchors,
 * evaluating it, and accepting a single result, Unspecified. Two callers share that evaluation:
 * the authenticator, which runs it on its own serial queue and hands back a credential or nothing,
 * and the default HTTPS challenge handler, which runs it directly on the calling thread and
 * answers use or refuse. Both start from Invalid and refuse unless the evaluation says otherwise.
 */
#include "network/OVNServerAuthenticator.h"

#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
#include "network/OVNURLBrokerConfiguration.h"
#include "trust/crypto/OVNSystemKeychain.h"

using platform::trust::TrustResultType;

OVNServerAuthenticator::OVNServerAuthenticator()
    : taskQueue_(platform::dispatch::Queue::serial("com.orvane.serverauthenticator.taskqueue")) {
  OVNQueueMonitor::monitorDispatchQueue(taskQueue_);
}

bool OVNServerAuthenticator::evaluateAgainstSystemRoots(platform::trust::Trust& serverTrust,
                                                        TrustResultType* result) {
  // With no roots the function returns before touching the trust or the result, so the caller must
  // handle false itself. True only means that an evaluation ran; the verdict is in the result.
  auto roots = OVNSystemKeychain::rootCAs();
  if (!roots || roots->empty()) return false;
  serverTrust.setAnchorCertificates(*roots);
  serverTrust.setAnchorCertificatesOnly(true);
  serverTrust.evaluate(result);
  return true;
}

std::optional<platform::net::URLCredential>
OVNServerAuthenticator::verifyServerAuthenticationForChallenge(
    const platform::net::URLAuthenticationChallenge& challenge) const {
  const auto& space = challenge.protectionSpace;
  if (space.authenticationMethod != platform::net::NSURLAuthenticationMethodServerTrust ||
      !space.serverTrust) {
    return std::nullopt;
  }
  if (!verifyServerTrust(space.serverTrust)) return std::nullopt;
  return platform::net::URLCredential::forTrust(space.serverTrust);
}

bool OVNServerAuthenticator::verifyServerTrust(
    const std::shared_ptr<platform::trust::Trust>& serverTrust) const {
  if (!serverTrust) return false;
  // The serial queue makes concurrent checks take turns. Capturing by reference works because sync
  // returns only after the block has finished.
  return taskQueue_->sync([&] {
    TrustResultType result = TrustResultType::Invalid;
    if (!evaluateAgainstSystemRoots(*serverTrust, &result)) {
      // No root at all: nothing can chain to one.
      serverTrust->setAnchorCertificates({});
      serverTrust->evaluate(&result);
    }
    if (result == TrustResultType::Unspecified) {
      OrvaneLogger::auth().log("Successfully validate server certificate.");
      return true;
    }
    OrvaneLogger::auth().error("Failed to validate server certificate. Trust result: %u",
                               static_cast<unsigned>(result));
    return false;
  });
}

OVNURLBrokerAuthenticationHandler OVNURLBrokerConfiguration::defaultHTTPSChallengeHandler() {
  return [](const platform::net::URLAuthenticationChallenge& challenge,
            const platform::net::URLRequest& /*request*/) {
    const auto& space = challenge.protectionSpace;
    if (space.authenticationMethod != platform::net::NSURLAuthenticationMethodServerTrust) {
      return OVNAuthenticationAnswer::refuse();
    }
    OrvaneLogger::session().log("Received HTTPS challenge during upload");
    std::string outcome;
    OVNAuthenticationAnswer answer = OVNAuthenticationAnswer::refuse();
    TrustResultType result = TrustResultType::Invalid;
    // The order matters: the null test guards the dereference in the next condition, and that
    // condition also runs the evaluation whose result the later branches read. Only the
    // Unspecified branch replaces the initial refusal.
    if (!space.serverTrust) {
      outcome = "HTTPS challenge failed - Could not obtain SSL transaction state";
    } else if (!OVNServerAuthenticator::evaluateAgainstSystemRoots(*space.serverTrust, &result)) {
      outcome = "HTTPS challenge failed - Missing verification certificate(s)";
    } else if (result == TrustResultType::Unspecified) {
      outcome = "HTTPS challenge passed";
      answer =
          OVNAuthenticationAnswer::use(platform::net::URLCredential::forTrust(space.serverTrust));
    } else {
      outcome = "HTTPS challenge failed - SecTrustResultType: " +
                std::to_string(static_cast<unsigned>(result));
    }
    OrvaneLogger::session().log("%{public}@", outcome);
    return answer;
  };
}
