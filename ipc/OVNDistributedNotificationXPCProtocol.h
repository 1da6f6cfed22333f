/*
 * Defines the single call that carries a notification to a subscriber service, with its proxy and
 * selector table. The sending process's map makes this call once for each service listed under the
 * name.
 */
#pragma once
// Served by each subscribing OVNDistributedNotification on its own brokered service: one
// notification, its payload a keyed archive with the object under "root".
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/xpc/XPC.h"

class OVNDistributedNotificationXPCProtocol {
 public:
  static constexpr const char* kProtocolName = "OVNDistributedNotificationXPCProtocol";
  static void describeOperations(
      platform::xpc::ProtocolTable<OVNDistributedNotificationXPCProtocol>& table);
  virtual ~OVNDistributedNotificationXPCProtocol() = default;
  // The payload is optional in the protocol, so an implementation must handle its absence,
  // although the map passes one with every send.
  virtual void notifyName(std::string name, std::optional<platform::foundation::Data> rawPayload,
                          platform::xpc::Reply<> reply) = 0;
};

class OVNDistributedNotificationXPCProxy : public OVNDistributedNotificationXPCProtocol,
                                           public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void notifyName(std::string name, std::optional<platform::foundation::Data> rawPayload,
                  platform::xpc::Reply<> reply) override {
    invoke("notifyName:rawPayload:withReply:", name, rawPayload, std::move(reply));
  }
};

inline void OVNDistributedNotificationXPCProtocol::describeOperations(
    platform::xpc::ProtocolTable<OVNDistributedNotificationXPCProtocol>& table) {
  // This selector must stay equal to the one the proxy invokes, and its parts follow the argument
  // order: name, payload, reply.
  table.add("notifyName:rawPayload:withReply:", &OVNDistributedNotificationXPCProtocol::notifyName)
      .proxy<OVNDistributedNotificationXPCProxy>();
}
