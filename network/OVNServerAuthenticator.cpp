#include "network/OVNServerAuthenticator.h"

#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
#include "trust/crypto/OVNSystemKeychain.h"

using platform::trust::TrustResultType;

OVNServerAuthenticator::OVNServerAuthenticator()
    : taskQueue_(platform::dispatch::Queue::serial("com.orvane.serverauthenticator.taskqueue")) {
  OVNQueueMonitor::monitorDispatchQueue(taskQueue_);
}

bool OVNServerAuthenticator::evaluateAgainstSystemRoots(platform::trust::Trust& serverTrust,
                                                        TrustResultType* result) {
  auto roots = OVNSystemKeychain::rootCAs();
  if (!roots || roots->empty()) return false;
  serverTrust.setAnchorCertificates(*roots);
  serverTrust.setAnchorCertificatesOnly(true);
  serverTrust.evaluate(result);
  return true;
}

bool OVNServerAuthenticator::verifyServerTrust(
    const std::shared_ptr<platform::trust::Trust>& serverTrust) const {
  if (!serverTrust) return false;
  return taskQueue_->sync([&] {
    TrustResultType result = TrustResultType::Invalid;
    if (!evaluateAgainstSystemRoots(*serverTrust, &result)) {
      // No root at all: nothing can chain to one.
      serverTrust->setAnchorCertificates({});
      serverTrust->evaluate(&result);
    }
    if (result == TrustResultType::Unspecified) {
      OrvaneLogger::auth().info("Successfully validate server certificate.");
      return true;
    }
    OrvaneLogger::auth().error("Failed to validate server certificate. Trust result: %u",
                               static_cast<unsigned>(result));
    return false;
  });
}
