#pragma once

// The bootstrap daemon's brokered service "com.orvane.bootstrap.installer": the install tool asks
// it for the registration values (the endpoint's credentials, the management server, the fixed
// version, the proxy and computer settings given to the installer). One operation, answered
// once per request with a dictionary.

#include "platform/foundation/Value.h"
#include "platform/xpc/XPC.h"

inline constexpr const char* kBootstrapServiceName = "com.orvane.bootstrap.installer";

class BootstrapServiceProtocol {
 public:
  static constexpr const char* kProtocolName = "BootstrapServiceProtocol";
  static void describeOperations(platform::xpc::ProtocolTable<BootstrapServiceProtocol>& table);

  virtual ~BootstrapServiceProtocol() = default;
  // The reply is a dictionary (platform::foundation::Value holding one).
  virtual void requestRegistrationValues(
      platform::xpc::Reply<platform::foundation::Value> reply) = 0;
};

class BootstrapServiceProxy : public BootstrapServiceProtocol, public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void requestRegistrationValues(platform::xpc::Reply<platform::foundation::Value> reply) override {
    invoke("requestRegistrationValues:", std::move(reply));
  }
};

inline void BootstrapServiceProtocol::describeOperations(
    platform::xpc::ProtocolTable<BootstrapServiceProtocol>& table) {
  table.add("requestRegistrationValues:", &BootstrapServiceProtocol::requestRegistrationValues)
      .proxy<BootstrapServiceProxy>();
}
