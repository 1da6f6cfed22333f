#pragma once

// The client end of one brokered service in this process. It asks the broker daemon for the
// service's two endpoints, opens a connection to each, proves the service alive through the
// control channel and then hands the service connection's remote proxy to every registered
// status handler; nil when an established connection is lost. After an error it tries again
// after ipc::timing().clientRetryDelay (10 s); while disconnected it tries at once when the daemon
// announces that the service registered.
//
// State lives on taskQueue (concurrent: changes as barrier blocks, queries as plain syncs).
// Status handlers run one at a time on statusUpdateQueue, never on taskQueue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ipc/OVNOrvaneXPCBroker.h"
#include "platform/dispatch/Queue.h"
#include "platform/xpc/XPC.h"

class OVNXPCClientConnection : public std::enable_shared_from_this<OVNXPCClientConnection> {
  struct Key {};

 public:
  using Proxy = std::shared_ptr<platform::xpc::RemoteProxy>;
  // Called with the service's remote proxy, or nil when the connection is lost.
  using StatusHandler = std::function<void(Proxy proxy)>;
  using ErrorHandler = std::function<void(const std::string& error)>;

  enum : std::uint64_t { kDisconnected = 0, kConnected = 1, kConnecting = 2 };
  // A disconnected object; it connects when the first handler registers.
  static std::shared_ptr<OVNXPCClientConnection> initWithServiceName(
      const std::string& serviceName, std::shared_ptr<const platform::xpc::XPCInterface> interface);

  OVNXPCClientConnection(Key, std::string serviceName,
                         std::shared_ptr<const platform::xpc::XPCInterface> interface);
  ~OVNXPCClientConnection();
  OVNXPCClientConnection(const OVNXPCClientConnection&) = delete;
  OVNXPCClientConnection& operator=(const OVNXPCClientConnection&) = delete;

  const std::string& serviceName() const { return serviceName_; }
  const std::shared_ptr<const platform::xpc::XPCInterface>& interface() const { return interface_; }

  // Adds or replaces the handler of `uuid` and connects if needed. Returns at once.
  void registerWithUUID(const std::string& uuid, StatusHandler handler);
  // Removes the handler; the last removal closes the connections. Returns at once.
  void unregisterWithUUID(const std::string& uuid);

  // The service connection's proxy while connected, else nil.
  Proxy remoteObjectProxy();
  // The same with an error handler: nil after one call of the handler when not connected; a
  // failed call through the proxy passes the error's localized description to the handler.
  Proxy remoteObjectProxyWithErrorHandler(ErrorHandler handler);
  std::uint64_t numberOfRegisteredClient();
  std::uint64_t connStatus();

 private:
  using Connection = std::shared_ptr<platform::xpc::XPCConnection>;
  using Endpoint = std::shared_ptr<platform::xpc::XPCListenerEndpoint>;

  // Each runs inside a barrier block on taskQueue.
  void startConnection();
  void closeConnection();
  void reconnectWithDelay(std::chrono::milliseconds delay);
  void addNotificationObservers();
  void removeNotificationObservers();
  // Queue their own barrier blocks.
  // `attempt` names the connection attempt a callback belongs to: one of an attempt that was
  // closed meanwhile changes nothing, and what it opened is invalidated.
  void openConnectionWithListenerEndpoint(Endpoint listenerEndpoint, Endpoint controlEndpoint,
                                          std::uint64_t attempt);
  void updateConnection(Connection connection, Connection controlConnection, std::uint64_t attempt);
  void handlerConnectionError(std::uint64_t attempt);
  // Queues the fan-out to the handlers.
  void updateStatusToAllWithProxyObject(Proxy proxy);
  void handleXPCServiceRegistered(const std::optional<std::string>& registeredName);

  const std::string serviceName_;
  const std::shared_ptr<const platform::xpc::XPCInterface> interface_;
  std::shared_ptr<platform::dispatch::Queue> taskQueue_;
  std::shared_ptr<platform::dispatch::Queue> statusUpdateQueue_;
  std::map<std::string, StatusHandler> statusHandlers_;
  Connection connection_;
  Connection controlConnection_;
  std::atomic<bool> registeredCheckPending_{false};
  std::uint64_t connStatus_ = kDisconnected;
  std::uint64_t attempt_ = 0;
  OVNOrvaneXPCBroker xpcBroker_;
  bool isNotificationObserverRegistered_ = false;
};
