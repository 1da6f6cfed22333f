#include "standins/NotificationMapUpdater/OVNDistributedNotificationMapUpdater.h"

#include "foundation/OrvaneLogger.h"
#include "ipc/OVNDistributedNotificationMapUpdateXPCProtocol.h"

using platform::foundation::Value;

OVNDistributedNotificationMapUpdater::OVNDistributedNotificationMapUpdater()
    : taskQueue_(platform::dispatch::Queue::serial(
          "com.orvane.OVNDistributedNotificationMapUpdater.taskQueue")) {}

void OVNDistributedNotificationMapUpdater::start(
    const std::shared_ptr<OVNXPCServiceHelper>& helper) {
  helper->startService<OVNDistributedNotificationMapUpdaterXPCProtocol>(
      kOVNDistributedNotificationMapUpdaterServiceName, shared_from_this());
}

Value OVNDistributedNotificationMapUpdater::mapValue() const {
  Value::Dictionary d;
  for (const auto& [name, xpcNames] : map_) {
    Value::Array array;
    for (const auto& x : xpcNames) array.emplace_back(x);
    d.set(name, Value(std::move(array)));
  }
  return Value(std::move(d));
}

Value OVNDistributedNotificationMapUpdater::currentMap() {
  return taskQueue_->sync([this] { return mapValue(); });
}

void OVNDistributedNotificationMapUpdater::pushMapTo(const std::string& mapServiceName) {
  auto proxy = std::dynamic_pointer_cast<OVNDistributedNotificationMapUpdateXPCProtocol>(
      clientHelper_.remoteObjectProxyForService(
          mapServiceName, [mapServiceName](const std::string& error) {
            OrvaneLogger::notification().error(
                "Cannot push the map to '%{public}@'. Error: %{public}@", mapServiceName, error);
          }));
  if (proxy) proxy->updateNotificationMap(mapValue(), [] {});
}

void OVNDistributedNotificationMapUpdater::forget(const std::string& mapServiceName) {
  if (!mapServices_.erase(mapServiceName)) return;
  OrvaneLogger::notification().log("Map service '%{public}@' is gone.", mapServiceName);
  clientHelper_.disconnectService(mapServiceName);
}

void OVNDistributedNotificationMapUpdater::registerXPCNameForReceivingMapUpdate(
    std::string xpcName, platform::xpc::Reply<> reply) {
  auto self = shared_from_this();
  taskQueue_->async([self, xpcName, reply = std::move(reply)] {
    reply();
    if (!self->mapServices_.insert(xpcName).second) {
      self->pushMapTo(xpcName);
      return;
    }
    OrvaneLogger::notification().log("Map service '%{public}@' registered.", xpcName);
    std::weak_ptr<OVNDistributedNotificationMapUpdater> weak = self;
    // The map goes out as soon as the connection stands, and again after every reconnection.
    self->clientHelper_.connectService(
        xpcName,
        platform::xpc::XPCInterface::interfaceWithProtocol<
            OVNDistributedNotificationMapUpdateXPCProtocol>(),
        [weak, xpcName](OVNXPCClientHelper::Proxy proxy) {
          auto updater = weak.lock();
          if (!updater) return;
          updater->taskQueue_->async([updater, xpcName, connected = proxy != nullptr] {
            if (!updater->mapServices_.count(xpcName)) return;
            if (connected) {
              updater->pushMapTo(xpcName);
            } else {
              updater->forget(xpcName);
            }
          });
        });
  });
}

void OVNDistributedNotificationMapUpdater::registerNotificationNames(Value names,
                                                                     std::string callbackXPCName,
                                                                     platform::xpc::Reply<> reply) {
  auto self = shared_from_this();
  taskQueue_->async([self, names = std::move(names), callbackXPCName, reply = std::move(reply)] {
    reply();
    bool changed = false;
    for (std::size_t i = 0; i < names.count(); ++i) {
      const Value* n = names.objectAtIndex(i);
      if (!n || !n->isString()) continue;
      changed |= self->map_[*n->asString()].insert(callbackXPCName).second;
    }
    if (!changed) return;
    for (const auto& mapService : self->mapServices_) self->pushMapTo(mapService);
  });
}
