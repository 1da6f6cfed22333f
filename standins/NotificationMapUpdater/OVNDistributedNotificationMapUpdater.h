#pragma once
// The notification-map updater's stand-in, the brokered service
// "com.orvane.OVNDistributedNotificationMapUpdater". It merges what every process reports into one
// map, notification name to the subscriber services reported for it, and pushes the whole map
// to every registered map service: at once when one registers (or reconnects), and to all of
// them whenever the map changes. A map service whose connection is lost is forgotten (its
// process registers again under a new name when it comes back); subscriber names are kept, since
// the protocol has no removal and a stale entry is ignored by its process.
//
// State lives on taskQueue.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ipc/OVNDistributedNotificationMapUpdaterXPCProtocol.h"
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "platform/dispatch/Queue.h"

class OVNDistributedNotificationMapUpdater final
    : public OVNDistributedNotificationMapUpdaterXPCProtocol,
      public std::enable_shared_from_this<OVNDistributedNotificationMapUpdater> {
 public:
  OVNDistributedNotificationMapUpdater();

  void start(const std::shared_ptr<OVNXPCServiceHelper>& helper);

  void registerXPCNameForReceivingMapUpdate(std::string xpcName,
                                            platform::xpc::Reply<> reply) override;
  void registerNotificationNames(platform::foundation::Value names, std::string callbackXPCName,
                                 platform::xpc::Reply<> reply) override;

  // The current map as it is pushed (read on taskQueue).
  platform::foundation::Value currentMap();

 private:
  // Each runs on taskQueue.
  platform::foundation::Value mapValue() const;
  void pushMapTo(const std::string& mapServiceName);
  void forget(const std::string& mapServiceName);

  std::shared_ptr<platform::dispatch::Queue> taskQueue_;
  OVNXPCClientHelper clientHelper_;
  std::set<std::string> mapServices_;
  std::map<std::string, std::set<std::string>> map_;
};
