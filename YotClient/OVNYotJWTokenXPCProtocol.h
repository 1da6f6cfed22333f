#pragma once

// The token service "com.orvane.YotJWToken": other product processes read the endpoint's current
// JSON web token (with its device and tenant ids) or ask for a new one. Offered by the client
// facade through the process's XPC service helper, which accepts only the maker's signed peers.

#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/xpc/XPC.h"

inline constexpr const char* kOVNYotJWTokenServiceName = "com.orvane.YotJWToken";
// The keys of requestJWToken's reply.
inline constexpr const char* kOVNYotJWTokenKey = "JWToken";
inline constexpr const char* kOVNYotJWTokenDeviceIdKey = "DeviceID";
inline constexpr const char* kOVNYotJWTokenTenantIdKey = "TenantID";

class OVNYotJWTokenXPCProtocol {
 public:
  static constexpr const char* kProtocolName = "OVNYotJWTokenXPCProtocol";
  static void describeOperations(platform::xpc::ProtocolTable<OVNYotJWTokenXPCProtocol>& table);

  virtual ~OVNYotJWTokenXPCProtocol() = default;
  // A dictionary {"JWToken", "DeviceID", "TenantID"}, or nil while any of the three is missing.
  virtual void requestJWToken(
      platform::xpc::Reply<std::optional<platform::foundation::Value>> reply) = 0;
  // Drops the token (the next polling cycle fetches one), then replies when a reply was given.
  virtual void requestJWTokenRefresh(platform::xpc::Reply<> reply) = 0;
};

class OVNYotJWTokenXPCProxy : public OVNYotJWTokenXPCProtocol, public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void requestJWToken(
      platform::xpc::Reply<std::optional<platform::foundation::Value>> reply) override {
    invoke("requestJWToken:", std::move(reply));
  }
  void requestJWTokenRefresh(platform::xpc::Reply<> reply) override {
    invoke("requestJWTokenRefresh:", std::move(reply));
  }
};

inline void OVNYotJWTokenXPCProtocol::describeOperations(
    platform::xpc::ProtocolTable<OVNYotJWTokenXPCProtocol>& table) {
  table.add("requestJWToken:", &OVNYotJWTokenXPCProtocol::requestJWToken)
      .add("requestJWTokenRefresh:", &OVNYotJWTokenXPCProtocol::requestJWTokenRefresh)
      .proxy<OVNYotJWTokenXPCProxy>();
}
