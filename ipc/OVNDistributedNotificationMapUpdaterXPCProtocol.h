/*
 * Defines the calls a process makes to the map updater, the proxy that turns each into a remote
 * message, and the table that ties selectors to methods. A process first registers where it wants
 * maps sent, then reports names for each of its subscriber services.
 */
#pragma once
// Served by the outside map updater, "com.orvane.OVNDistributedNotificationMapUpdater": a
// process's map registers its own service name to receive the map, and reports the notification
// names of its subscriber services.
#include <string>

#include "platform/foundation/Value.h"
#include "platform/xpc/XPC.h"

inline constexpr const char* kOVNDistributedNotificationMapUpdaterServiceName =
    "com.orvane.OVNDistributedNotificationMapUpdater";

class OVNDistributedNotificationMapUpdaterXPCProtocol {
 public:
  static constexpr const char* kProtocolName = "OVNDistributedNotificationMapUpdaterXPCProtocol";
  static void describeOperations(
      platform::xpc::ProtocolTable<OVNDistributedNotificationMapUpdaterXPCProtocol>& table);
  virtual ~OVNDistributedNotificationMapUpdaterXPCProtocol() = default;
  // xpcName is the caller's own listening service, the one that takes the pushed maps, and not a
  // subscriber service.
  virtual void registerXPCNameForReceivingMapUpdate(std::string xpcName,
                                                    platform::xpc::Reply<> reply) = 0;
  // names: an array of notification names.
  virtual void registerNotificationNames(platform::foundation::Value names,
                                         std::string callbackXPCName,
                                         platform::xpc::Reply<> reply) = 0;
};

class OVNDistributedNotificationMapUpdaterXPCProxy
    : public OVNDistributedNotificationMapUpdaterXPCProtocol,
      public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void registerXPCNameForReceivingMapUpdate(std::string xpcName,
                                            platform::xpc::Reply<> reply) override {
    invoke("registerXPCNameForReceivingMapUpdate:withReply:", xpcName, std::move(reply));
  }
  // callbackXPCName is the subscriber service that wants the names. The process's map passes the
  // service's full current set each time.
  void registerNotificationNames(platform::foundation::Value names, std::string callbackXPCName,
                                 platform::xpc::Reply<> reply) override {
    invoke("registerNotificationNames:callbackXPCName:withReply:", names, callbackXPCName,
           std::move(reply));
  }
};

// Defined after the proxy class because the table names that class as a template argument.
inline void OVNDistributedNotificationMapUpdaterXPCProtocol::describeOperations(
    platform::xpc::ProtocolTable<OVNDistributedNotificationMapUpdaterXPCProtocol>& table) {
  using P = OVNDistributedNotificationMapUpdaterXPCProtocol;
  // The selector texts repeat those in the proxy's invoke calls. Change both together, or a
  // message no longer matches its method.
  table
      .add("registerXPCNameForReceivingMapUpdate:withReply:",
           &P::registerXPCNameForReceivingMapUpdate)
      .add("registerNotificationNames:callbackXPCName:withReply:", &P::registerNotificationNames)
      .proxy<OVNDistributedNotificationMapUpdaterXPCProxy>();
}
