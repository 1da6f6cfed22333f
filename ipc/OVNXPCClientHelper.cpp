/*
 * Shares one OVNXPCClientConnection per service name among the helper objects of the process. Each
 * helper registers under its own UUID, so a connection is kept up while at least one helper uses
 * it. Changes to the table are barrier blocks on sharedTaskQueue() and lookups are syncs, so a
 * lookup sees the changes queued before it. The asynchronous blocks capture copies of the UUID and
 * arguments, not the helper, so a helper may be destroyed while its blocks still wait.
 */
#include "ipc/OVNXPCClientHelper.h"

#include "foundation/OVNDispatchExtensions.h"
#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Time.h"
#include "platform/foundation/UUID.h"

namespace {

using Table = std::map<std::string, std::shared_ptr<OVNXPCClientConnection>>;

// Touched only on sharedTaskQueue. Never destroyed: blocks of that queue (a disconnect from a
// client's destructor, say) may still run while the process exits.
Table& table() {
  static Table* const connections = new Table;
  return *connections;
}

}  // namespace

const std::shared_ptr<platform::dispatch::Queue>& OVNXPCClientHelper::sharedTaskQueue() {
  static const std::shared_ptr<platform::dispatch::Queue>& queue =
      *new std::shared_ptr<platform::dispatch::Queue>([] {
        auto q =
            platform::dispatch::Queue::concurrent("com.orvane.xpc.clienthelper.sharedTaskQueue");
        OVNQueueMonitor::monitorDispatchQueue(q);
        return q;
      }());
  return queue;
}

std::map<std::string, std::shared_ptr<OVNXPCClientConnection>>
OVNXPCClientHelper::clientConnections() {
  return sharedTaskQueue()->sync([] { return table(); });
}

OVNXPCClientHelper::OVNXPCClientHelper() : uuid_(platform::foundation::UUID().UUIDString()) {}

OVNXPCClientHelper::~OVNXPCClientHelper() { unregisterUUIDFromAllClients(uuid_); }

void OVNXPCClientHelper::connectService(const std::string& serviceName, const Protocol& protocol,
                                        StatusHandler handler) {
  sharedTaskQueue()->barrierAsync(
      [serviceName, protocol, handler = std::move(handler), uuid = uuid_] {
        OrvaneLogger::xpc().log("Connect to service '%{public}@' with status handler", serviceName);
        // operator[] adds a null entry for a new name, filled on the next line. An existing
        // connection is reused with the interface it was created with; `protocol` then has no
        // effect.
        auto& connection = table()[serviceName];
        if (!connection)
          connection = OVNXPCClientConnection::initWithServiceName(serviceName, protocol);
        connection->registerWithUUID(uuid, handler);
      });
}

void OVNXPCClientHelper::connectService(const std::string& serviceName, const Protocol& protocol) {
  OrvaneLogger::xpc().log("Connect to service '%{public}@' with empty status handler.",
                          serviceName);
  // The handler does nothing but log, yet its registration opens the connection and keeps it open.
  connectService(serviceName, protocol, [](Proxy proxy) {
    OrvaneLogger::xpc().debug("Empty status handler received proxy object (%{public}@).", proxy);
  });
}

std::int64_t OVNXPCClientHelper::connectAndWaitForFirstConnectionForService(
    const std::string& serviceName, const Protocol& protocol, double timeout) {
  OrvaneLogger::xpc().log("Connect and wait for service '%{public}@'.", serviceName);
  auto group = std::make_shared<platform::dispatch::Group>();
  // Entered before the handler is registered, since the handler may run on another thread at once
  // and its leave must find the enter.
  dispatch_group_safe_enter(group);
  // The handler stays registered after this function returns; with a weak reference it finds no
  // group then and does nothing.
  std::weak_ptr<platform::dispatch::Group> weakGroup = group;
  connectService(serviceName, protocol, [weakGroup](Proxy proxy) {
    if (!proxy) return;
    // After the wait the group is balanced; later proxies change nothing.
    if (auto group = weakGroup.lock()) dispatch_group_safe_leave(group);
  });
  platform::dispatch::Time deadline = platform::dispatch::DISPATCH_TIME_FOREVER;
  // Zero means no limit; a timeout of 2.5 gives a deadline 2.5 seconds from now. On timeout the
  // handler stays registered and connecting goes on.
  if (timeout != 0) {
    OrvaneLogger::xpc().log(
        "Start to wait for the connection to the service '%{public}@'. Timeout: %f", serviceName,
        timeout);
    deadline = platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW,
                                                std::chrono::duration<double>(timeout));
  } else {
    OrvaneLogger::xpc().log("Start to wait forever until connect to the service '%{public}@'",
                            serviceName);
  }
  return dispatch_group_safe_wait(group, deadline);
}

void OVNXPCClientHelper::disconnectService(const std::string& serviceName) {
  sharedTaskQueue()->barrierAsync([serviceName, uuid = uuid_] {
    OrvaneLogger::xpc().log("Disconnect service '%{public}@'", serviceName);
    auto it = table().find(serviceName);
    if (it == table().end()) return;
    it->second->unregisterWithUUID(uuid);
    // The sync inside waits for the removal just queued. With two helpers on one service, the
    // first disconnect counts 1 and keeps the entry, the second counts 0 and erases it.
    if (it->second->numberOfRegisteredClient() == 0) {
      OrvaneLogger::xpc().log(
          "Remove connection object for the service '%{public}@', since no more client is "
          "registered.",
          serviceName);
      table().erase(it);
    }
  });
}

OVNXPCClientHelper::Proxy OVNXPCClientHelper::remoteObjectProxyForService(
    const std::string& serviceName) {
  // Only the lookup runs on the shared queue. The returned reference keeps the connection alive if
  // its entry is erased before the proxy is fetched.
  auto connection = sharedTaskQueue()->sync([&]() -> std::shared_ptr<OVNXPCClientConnection> {
    auto it = table().find(serviceName);
    return it == table().end() ? nullptr : it->second;
  });
  return connection ? connection->remoteObjectProxy() : nullptr;
}

OVNXPCClientHelper::Proxy OVNXPCClientHelper::remoteObjectProxyForService(
    const std::string& serviceName, ErrorHandler handler) {
  auto connection = sharedTaskQueue()->sync([&]() -> std::shared_ptr<OVNXPCClientConnection> {
    auto it = table().find(serviceName);
    return it == table().end() ? nullptr : it->second;
  });
  if (!connection) {
    if (handler) handler("Cannot find a connection object for the service '" + serviceName + "'.");
    return nullptr;
  }
  return connection->remoteObjectProxyWithErrorHandler(std::move(handler));
}

// Being a barrier, it runs after connectService() blocks queued earlier, so a helper destroyed
// right after connecting still has its handler removed.
void OVNXPCClientHelper::unregisterUUIDFromAllClients(const std::string& uuid) {
  sharedTaskQueue()->barrierAsync([uuid] {
    OrvaneLogger::xpc().log("Unregister UUID '%{public}@' from all client connections.", uuid);
    for (auto& [name, connection] : table()) connection->unregisterWithUUID(uuid);
  });
}
