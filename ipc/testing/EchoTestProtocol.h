#pragma once

// The protocol that the test services speak: echo answers "<pid>:<text>", hold keeps the reply.

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/XPC.h"

class EchoTestProtocol {
 public:
  static constexpr const char* kProtocolName = "EchoTestProtocol";
  static void describeOperations(platform::xpc::ProtocolTable<EchoTestProtocol>& table);

  virtual ~EchoTestProtocol() = default;
  virtual void echo(std::string text, platform::xpc::Reply<std::optional<std::string>> reply) = 0;
};

class EchoTestProxy : public EchoTestProtocol, public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void echo(std::string text, platform::xpc::Reply<std::optional<std::string>> reply) override {
    invoke("echo:withReply:", text, std::move(reply));
  }
};

inline void EchoTestProtocol::describeOperations(
    platform::xpc::ProtocolTable<EchoTestProtocol>& table) {
  table.add("echo:withReply:", &EchoTestProtocol::echo).proxy<EchoTestProxy>();
}

class EchoTestService : public EchoTestProtocol {
 public:
  void echo(std::string text, platform::xpc::Reply<std::optional<std::string>> reply) override {
    reply(std::to_string(::getpid()) + ":" + text);
  }
};
