/*
 * Carries the status request across XPC: the proxy turns a local call into a named message, and
 * the table built in describeOperations ties that same name to the protocol method.
 */
#pragma once

// The control channel of every brokered service: one operation, answered with the version text.

#include <optional>
#include <string>

#include "platform/xpc/XPC.h"

class OVNServiceStatusProtocol {
 public:
  static constexpr const char* kProtocolName = "OVNServiceStatusProtocol";
  static void describeOperations(platform::xpc::ProtocolTable<OVNServiceStatusProtocol>& table);

  virtual ~OVNServiceStatusProtocol() = default;
  virtual void statusWithReply(platform::xpc::Reply<std::optional<std::string>> reply) = 0;
};

class OVNServiceStatusProxy : public OVNServiceStatusProtocol, public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void statusWithReply(platform::xpc::Reply<std::optional<std::string>> reply) override {
    invoke("statusWithReply:", std::move(reply));
  }
};

// Defined after the proxy class because it names it; the text added here must equal the one passed
// to invoke().
inline void OVNServiceStatusProtocol::describeOperations(
    platform::xpc::ProtocolTable<OVNServiceStatusProtocol>& table) {
  table.add("statusWithReply:", &OVNServiceStatusProtocol::statusWithReply)
      .proxy<OVNServiceStatusProxy>();
}
