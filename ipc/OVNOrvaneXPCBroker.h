#pragma once

// The client of the endpoint broker daemon. Every operation opens a fresh privileged connection
// to the daemon's named service, proves that the daemon answers and that it is signed by the
// maker, sends one request and invalidates the connection once the request is answered. Each
// operation calls its reply exactly once, on the connection's thread, never on the caller's.
// The object keeps no state; it may be used from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/xpc/XPC.h"

class OVNOrvaneXPCBroker {
 public:
  using Endpoint = std::shared_ptr<platform::xpc::XPCListenerEndpoint>;
  using Connection = std::shared_ptr<platform::xpc::XPCConnection>;
  // The open connection (owned by the caller from then on) and the status text, or neither and
  // an error text.
  using ValidReply = std::function<void(Connection connection, std::optional<std::string> status,
                                        std::optional<std::string> error)>;
  using VersionReply =
      std::function<void(std::optional<std::string> version, std::optional<std::string> error)>;
  using PostReply = std::function<void(std::optional<std::string> error)>;
  using RequestReply = std::function<void(Endpoint listenerEndpoint, Endpoint controlEndpoint,
                                          std::optional<std::string> error)>;

  // A new listener for the daemon's named service, neither resumed nor given a delegate.
  static std::shared_ptr<platform::xpc::XPCListener> createListenerForBrokerService();

  void validXPCBrokerWithReply(ValidReply reply) const;
  void versionWithReply(VersionReply reply) const;
  void postListenerEndpoint(Endpoint listenerEndpoint, Endpoint controlEndpoint,
                            const std::optional<std::string>& serviceName, PostReply reply) const;
  // A name that is not registered yet is held by the daemon until it registers; the connection
  // stays open meanwhile.
  void requestListenerEndpointForService(const std::optional<std::string>& serviceName,
                                         RequestReply reply) const;
};
