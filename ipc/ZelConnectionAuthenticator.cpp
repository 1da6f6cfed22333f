#include "ipc/ZelConnectionAuthenticator.h"

#include "ipc/OrvaneDistantObject.h"

using platform::xpc::NSConnection;

bool ZelConnectionAuthenticator::connection(const std::shared_ptr<NSConnection>& parent,
                                            const std::shared_ptr<NSConnection>& newConnection) {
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
