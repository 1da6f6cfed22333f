#pragma once
// The process's map from notification names to subscriber services. The outside map updater
// pushes the map to this object's own brokered service; the map reports the names of the
// process's subscribers to the updater (again after every reconnection, so a restarted updater
// relearns the process) and delivers each notification the process sends by calling every
// subscriber service listed for its name.
//
// All fields live on taskQueue. The waits for the first map update (1 s) and the first updater
// connection (0.5 s) block callers at most once per process: they are counted groups, balanced
// by the first time-out. Those and the wait for a subscriber's first connection are time-outs
// only, taken from ipc::timing() (map... fields).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ipc/OVNDistributedNotificationMapUpdateXPCProtocol.h"
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Data.h"

class OVNDistributedNotificationMap final
    : public OVNDistributedNotificationMapUpdateXPCProtocol,
      public std::enable_shared_from_this<OVNDistributedNotificationMap> {
  struct Key {};

 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // A map offering its service through `serviceHelper` (the process-wide one by default). Not
  // started.
  static std::shared_ptr<OVNDistributedNotificationMap> create(
      std::shared_ptr<OVNXPCServiceHelper> serviceHelper = OVNXPCServiceHelper::sharedHelper());
  OVNDistributedNotificationMap(Key, std::shared_ptr<OVNXPCServiceHelper> serviceHelper);
  ~OVNDistributedNotificationMap() override;
  OVNDistributedNotificationMap(const OVNDistributedNotificationMap&) = delete;
  OVNDistributedNotificationMap& operator=(const OVNDistributedNotificationMap&) = delete;

  // Starts the map's service and its connection to the updater.
  void start();

  // Calls every subscriber service listed for the name. Waits for the first map update once.
  void sendNotification(const std::string& name, const platform::foundation::Data& rawPayload);
  void registerNotificationNames(const std::vector<std::string>& names,
                                 const std::string& subscriptionXPCName);
  void unregisterNotificationNames(const std::vector<std::string>& names,
                                   const std::string& subscriptionXPCName);
  void unregisterAllNotificationNamesForSubscriptionXPCName(const std::string& subscriptionXPCName);
  // Runs `callback` once the name has subscribers in the map (at once when it has already).
  void onRegisteredNotificationName(const std::string& name, std::function<void()> callback);

  void updateNotificationMap(platform::foundation::Value map,
                             platform::xpc::Reply<> reply) override;

  const std::string& serviceName() const { return serviceName_; }
  const std::shared_ptr<platform::dispatch::Queue>& taskQueue() const { return taskQueue_; }
  // A copy of the latest map (nil before the first update), read on taskQueue.
  std::optional<Map> notificationMap();

 private:
  void handleMapUpdaterConnectionStatus(bool connected);
  std::shared_ptr<class OVNDistributedNotificationMapUpdaterXPCProtocol> mapUpdaterWithErrorHandler(
      OVNXPCClientHelper::ErrorHandler handler);
  // Each runs on taskQueue.
  void reportToMapUpdaterAllRegisteredNotificationNames();
  void reportToMapUpdaterNotificationNames(const std::set<std::string>& names,
                                           const std::string& callbackXPCName);
  std::shared_ptr<class OVNDistributedNotificationXPCProtocol> proxyForTargetXPCName(
      const std::string& xpcName, OVNXPCClientHelper::ErrorHandler handler);

  const std::string serviceName_;
  std::shared_ptr<OVNXPCServiceHelper> serviceHelper_;
  std::shared_ptr<platform::dispatch::Queue> taskQueue_;
  std::optional<Map> notificationMap_;
  std::shared_ptr<OVNXPCClientHelper> clientHelper_;
  std::set<std::string> availableXPCConnections_;
  std::shared_ptr<platform::dispatch::Group> waitForFirstMapUpdate_;
  std::shared_ptr<platform::dispatch::Group> waitForFirstConnection_;
  std::map<std::string, std::set<std::string>> subscriptions_;
  std::map<std::string, std::function<void()>> subscriptionCallbacks_;
};
