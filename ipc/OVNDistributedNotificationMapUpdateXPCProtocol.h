#pragma once
// Served by each process's notification map on its own brokered service: the map updater pushes
// the whole current map through it, notification name to the array of subscriber service names.
#include <string>

#include "platform/foundation/Value.h"
#include "platform/xpc/XPC.h"

class OVNDistributedNotificationMapUpdateXPCProtocol {
 public:
  static constexpr const char* kProtocolName = "OVNDistributedNotificationMapUpdateXPCProtocol";
  static void describeOperations(
      platform::xpc::ProtocolTable<OVNDistributedNotificationMapUpdateXPCProtocol>& table);
  virtual ~OVNDistributedNotificationMapUpdateXPCProtocol() = default;
  // map: a dictionary from notification name to an array of subscriber service names.
  virtual void updateNotificationMap(platform::foundation::Value map,
                                     platform::xpc::Reply<> reply) = 0;
};

class OVNDistributedNotificationMapUpdateXPCProxy
    : public OVNDistributedNotificationMapUpdateXPCProtocol,
      public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void updateNotificationMap(platform::foundation::Value map,
                             platform::xpc::Reply<> reply) override {
    invoke("updateNotificationMap:withReply:", map, std::move(reply));
  }
};

inline void OVNDistributedNotificationMapUpdateXPCProtocol::describeOperations(
    platform::xpc::ProtocolTable<OVNDistributedNotificationMapUpdateXPCProtocol>& table) {
  table
      .add("updateNotificationMap:withReply:",
           &OVNDistributedNotificationMapUpdateXPCProtocol::updateNotificationMap)
      .proxy<OVNDistributedNotificationMapUpdateXPCProxy>();
}
