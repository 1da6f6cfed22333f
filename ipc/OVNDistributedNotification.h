#pragma once
// The product's distributed notifications carried over XPC. Sending is a class operation: the
// payload is archived under "root" and handed to the process's notification map, which calls
// every subscriber service listed for the name. Receiving is per object: an instance that
// subscribes runs a brokered service of its own, registers its names with the map and hands each
// arriving notification to the notifier given for its name.
//
// Subscription changes and incoming look-ups run on taskQueue, in order; notifiers run one at a
// time on deliveryQueue, in arrival order. While its service runs, the service helper holds the
// instance.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/OVNDistributedNotificationMap.h"
#include "ipc/OVNDistributedNotificationXPCProtocol.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"

class OVNDistributedNotification final
    : public OVNDistributedNotificationXPCProtocol,
      public std::enable_shared_from_this<OVNDistributedNotification> {
  struct Key {};

 public:
  // The notification's name and its decoded payload (nil when there is none or it does not
  // decode).
  using Notifier = std::function<void(const std::string& name,
                                      const std::optional<platform::foundation::Value>& payload)>;

  // The process's map, created and started on first use.
  static std::shared_ptr<OVNDistributedNotificationMap> sharedNotificationMap();
  static void notify(const std::string& name,
                     const std::optional<platform::foundation::Value>& payload);
  static void notify(const std::string& name);
  static void onSubscribedName(const std::string& name, std::function<void()> callback);
  // The archive of a payload as it travels, and its decoding (property-list classes only).
  static platform::foundation::Data archivedPayload(
      const std::optional<platform::foundation::Value>& payload);
  static std::optional<platform::foundation::Value> decodedPayload(
      const std::optional<platform::foundation::Data>& rawPayload);

  static std::shared_ptr<OVNDistributedNotification> create(
      std::shared_ptr<OVNXPCServiceHelper> serviceHelper = OVNXPCServiceHelper::sharedHelper());
  OVNDistributedNotification(Key, std::shared_ptr<OVNXPCServiceHelper> serviceHelper);
  ~OVNDistributedNotification() override;
  OVNDistributedNotification(const OVNDistributedNotification&) = delete;
  OVNDistributedNotification& operator=(const OVNDistributedNotification&) = delete;

  const std::string& uuid() const { return uuid_; }
  const std::string& xpcServiceName() const { return xpcServiceName_; }

  // Each returns at once.
  void subscribeName(const std::string& name, Notifier notifier);
  void subscribeNames(const std::vector<std::string>& names, Notifier notifier);
  void unsubscribeName(const std::string& name);
  void unsubscribeNames(const std::vector<std::string>& names);
  void unsubscribeAllNames();

  void notifyName(std::string name, std::optional<platform::foundation::Data> rawPayload,
                  platform::xpc::Reply<> reply) override;

  bool xpcServiceStarted();
  const std::shared_ptr<platform::dispatch::Queue>& taskQueue() const { return taskQueue_; }

 private:
  // Each runs on taskQueue.
  void startXPCService();
  void stopXPCServiceIfRequired();

  const std::string uuid_;
  const std::string xpcServiceName_;
  std::shared_ptr<OVNXPCServiceHelper> serviceHelper_;
  std::map<std::string, Notifier> notifiers_;
  std::shared_ptr<platform::dispatch::Queue> taskQueue_;
  std::shared_ptr<platform::dispatch::Queue> deliveryQueue_;
  bool xpcServiceStarted_ = false;
  // Set once the instance has registered names with the map: only then is there anything to
  // unregister when it goes (and no map is made just for that).
  std::atomic<bool> registeredWithMap_{false};
};
