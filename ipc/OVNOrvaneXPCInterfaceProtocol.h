#pragma once

// The broker daemon's protocol: its status, registration of a service's two listener endpoints
// under a name, and the request for a name's endpoints. Names and endpoints may arrive nil; the
// daemon answers such calls with an error text.

#include <memory>
#include <optional>
#include <string>

#include "platform/xpc/XPC.h"

class OVNOrvaneXPCInterfaceProtocol {
 public:
  using Endpoint = std::shared_ptr<platform::xpc::XPCListenerEndpoint>;
  using StatusReply = platform::xpc::Reply<std::optional<std::string>>;
  // nil on success, else the error text.
  using RegisterReply = platform::xpc::Reply<std::optional<std::string>>;
  // Service endpoint, control endpoint, error text (both endpoints nil when the text is set).
  using EndpointsReply = platform::xpc::Reply<Endpoint, Endpoint, std::optional<std::string>>;

  static constexpr const char* kProtocolName = "OVNOrvaneXPCInterfaceProtocol";
  static void describeOperations(
      platform::xpc::ProtocolTable<OVNOrvaneXPCInterfaceProtocol>& table);

  virtual ~OVNOrvaneXPCInterfaceProtocol() = default;
  virtual void statusWithReply(StatusReply reply) = 0;
  virtual void registerXPCListenerEndpoint(Endpoint listenerEndpoint, Endpoint controlEndpoint,
                                           std::optional<std::string> serviceName,
                                           RegisterReply reply) = 0;
  virtual void xpcListenerEndpointForService(std::optional<std::string> serviceName,
                                             EndpointsReply reply) = 0;
};

class OVNOrvaneXPCInterfaceProxy : public OVNOrvaneXPCInterfaceProtocol,
                                   public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void statusWithReply(StatusReply reply) override { invoke("statusWithReply:", std::move(reply)); }
  void registerXPCListenerEndpoint(Endpoint listenerEndpoint, Endpoint controlEndpoint,
                                   std::optional<std::string> serviceName,
                                   RegisterReply reply) override {
    invoke("registerXPCListenerEndpoint:controlListenerEndpoint:forService:withReply:",
           listenerEndpoint, controlEndpoint, serviceName, std::move(reply));
  }
  void xpcListenerEndpointForService(std::optional<std::string> serviceName,
                                     EndpointsReply reply) override {
    invoke("xpcListenerEndpointForService:withReply:", serviceName, std::move(reply));
  }
};

inline void OVNOrvaneXPCInterfaceProtocol::describeOperations(
    platform::xpc::ProtocolTable<OVNOrvaneXPCInterfaceProtocol>& table) {
  table.add("statusWithReply:", &OVNOrvaneXPCInterfaceProtocol::statusWithReply)
      .add("registerXPCListenerEndpoint:controlListenerEndpoint:forService:withReply:",
           &OVNOrvaneXPCInterfaceProtocol::registerXPCListenerEndpoint)
      .add("xpcListenerEndpointForService:withReply:",
           &OVNOrvaneXPCInterfaceProtocol::xpcListenerEndpointForService)
      .proxy<OVNOrvaneXPCInterfaceProxy>();
}
