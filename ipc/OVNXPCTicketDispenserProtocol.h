/*
 * Declares the interface for fetching a batch by ticket over XPC, the proxy that sends that call
 * to a remote peer, and the table entry that ties the selector string to both.
 */
#pragma once
// Served by a ticket dispenser on its brokered service: the batch filed under a ticket, or nil.
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/xpc/XPC.h"

class OVNXPCTicketDispenserProtocol {
 public:
  static constexpr const char* kProtocolName = "OVNXPCTicketDispenserProtocol";
  static void describeOperations(
      platform::xpc::ProtocolTable<OVNXPCTicketDispenserProtocol>& table);
  virtual ~OVNXPCTicketDispenserProtocol() = default;
  // ticket: the ticket number in decimal.
  virtual void eventsForTicket(
      std::string ticket,
      platform::xpc::Reply<std::optional<platform::foundation::Value>> reply) = 0;
};

class OVNXPCTicketDispenserProxy : public OVNXPCTicketDispenserProtocol,
                                   public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void eventsForTicket(
      std::string ticket,
      platform::xpc::Reply<std::optional<platform::foundation::Value>> reply) override {
    // The selector text must stay identical to the one added in describeOperations, which is where
    // the operation is declared under that name.
    invoke("eventsForTicket:withReply:", ticket, std::move(reply));
  }
};

// Stands below the proxy class because it names that class as a template argument.
inline void OVNXPCTicketDispenserProtocol::describeOperations(
    platform::xpc::ProtocolTable<OVNXPCTicketDispenserProtocol>& table) {
  table.add("eventsForTicket:withReply:", &OVNXPCTicketDispenserProtocol::eventsForTicket)
      .proxy<OVNXPCTicketDispenserProxy>();
}
