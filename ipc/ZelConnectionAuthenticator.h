#pragma once

// The delegate of a vending program's connection: every child connection gets the same delegate,
// answers carry the client token, and only messages carrying the system token are accepted.

#include "platform/xpc/NSConnection.h"

class ZelConnectionAuthenticator : public platform::xpc::NSConnectionDelegate {
 public:
  bool connection(const std::shared_ptr<platform::xpc::NSConnection>& parent,
                  const std::shared_ptr<platform::xpc::NSConnection>& newConnection) override;
  std::optional<platform::foundation::Data> authenticationDataForComponents(
      const platform::foundation::Value::Array& components) override;
  bool authenticateComponents(const platform::foundation::Value::Array& components,
                              const std::optional<platform::foundation::Data>& data) override;
};
