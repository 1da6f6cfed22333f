#pragma once

// The way client objects use a brokered service. Every helper has its own UUID; all helpers of
// the process share one table of client connections, one per service name, so objects using the
// same service share one pair of XPC connections while each gets its own status calls.
//
// The table lives on sharedTaskQueue (concurrent: changes as barrier blocks, queries as syncs).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ipc/OVNXPCClientConnection.h"
#include "platform/dispatch/Queue.h"
#include "platform/xpc/XPC.h"

class OVNXPCClientHelper {
 public:
  using Proxy = OVNXPCClientConnection::Proxy;
  using StatusHandler = OVNXPCClientConnection::StatusHandler;
  using ErrorHandler = OVNXPCClientConnection::ErrorHandler;
  using Protocol = std::shared_ptr<const platform::xpc::XPCInterface>;

  // A new helper with a fresh UUID.
  OVNXPCClientHelper();
  // Unregisters this helper's UUID from every shared connection.
  ~OVNXPCClientHelper();
  OVNXPCClientHelper(const OVNXPCClientHelper&) = delete;
  OVNXPCClientHelper& operator=(const OVNXPCClientHelper&) = delete;

  const std::string& uuid() const { return uuid_; }

  // Registers `handler` for this helper on the service's shared connection, made with
  // `protocol` when the table has none for the name (else the first protocol stays). Returns at
  // once.
  void connectService(const std::string& serviceName, const Protocol& protocol,
                      StatusHandler handler);
  // The same with a handler that only logs.
  void connectService(const std::string& serviceName, const Protocol& protocol);
  // Connects and blocks until the first proxy arrives: 0 then, non-zero when `timeout` seconds
  // pass first (0 waits without limit; a negative time-out does not wait).
  std::int64_t connectAndWaitForFirstConnectionForService(const std::string& serviceName,
                                                          const Protocol& protocol, double timeout);
  // Removes this helper's handler; the shared connection goes when no handler is left.
  void disconnectService(const std::string& serviceName);

  Proxy remoteObjectProxyForService(const std::string& serviceName);
  Proxy remoteObjectProxyForService(const std::string& serviceName, ErrorHandler handler);

  static void unregisterUUIDFromAllClients(const std::string& uuid);
  // The shared table (a copy), service name to connection.
  static std::map<std::string, std::shared_ptr<OVNXPCClientConnection>> clientConnections();
  static const std::shared_ptr<platform::dispatch::Queue>& sharedTaskQueue();

 private:
  const std::string uuid_;
};
