/*
 * Decides which peers may use a distributed-object connection. A new child connection is refused
 * unless its peer passes both code-sign checks; an accepted one takes over the parent's delegate.
 * The other two methods supply the token put on answers and compare the one received.
 */
#include "ipc/ZelConnectionAuthenticator.h"

#include "foundation/OrvaneLogger.h"
#include "ipc/OrvaneDistantObject.h"
#include "trust/OVNCodeSignValidator.h"

using platform::xpc::NSConnection;

bool ZelConnectionAuthenticator::connection(const std::shared_ptr<NSConnection>& parent,
                                            const std::shared_ptr<NSConnection>& newConnection) {
  // The token is no secret (anyone can compute it): the peer must be the maker's program, as
  // for the XPC services.
  const auto* peer = newConnection->peer();
  const int pid = peer ? static_cast<int>(peer->processIdentifier()) : 0;
  // The null test comes first, so neither check receives a null peer; such a refusal is logged
  // with pid 0.
  if (!peer || !OVNCodeSignValidator::isOrvaneSignTypeForConnection(peer) ||
      !OVNCodeSignValidator::areHardenRuntimeEntitlementsValid(peer)) {
    OrvaneLogger::gantu().error(
        "Invalid codesign detected for pid '%d', drop the distributed object connection.", pid);
    return false;
  }
  newConnection->setDelegate(parent->delegate());
  return true;
}

std::optional<platform::foundation::Data>
ZelConnectionAuthenticator::authenticationDataForComponents(
    const platform::foundation::Value::Array&) {
  return clientProfileData();
}

bool ZelConnectionAuthenticator::authenticateComponents(
    const platform::foundation::Value::Array&,
    const std::optional<platform::foundation::Data>& data) {
  return data && *data == systemProfileData();
}
