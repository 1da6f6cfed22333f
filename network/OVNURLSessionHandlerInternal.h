/*
 * Small helpers that name sessions and tasks in log lines, hold the interface of the configuration
 * daemon's protocol, and read optional strings from dictionaries.
 */
#pragma once

// What the session handler's source files share.

#include "ipc/OVNConfigXPCProtocol.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLSession.h"
#include "platform/xpc/XPCInterface.h"

#include <memory>
#include <optional>
#include <string>

namespace OVNURLSessionHandlerDetail {

// A session as log lines name it.
inline unsigned long keyOf(const std::shared_ptr<platform::net::URLSession>& session) {
  // Without a session the key is 0, so a caller can log before checking the pointer.
  return session ? static_cast<unsigned long>(session->key()) : 0UL;
}

inline std::string describeTask(const std::shared_ptr<platform::net::URLSessionTask>& task) {
  return "LocalWebSocketTask <" + std::to_string(task ? task->taskIdentifier() : 0) + ">";
}

inline const std::shared_ptr<const platform::xpc::XPCInterface>& configInterface() {
  // Allocated once and never freed, so no static destructor takes the interface from threads still
  // running at exit.
  static const auto& interface = *new std::shared_ptr<const platform::xpc::XPCInterface>(
      platform::xpc::XPCInterface::interfaceWithProtocol<OVNConfigXPCProtocol>());
  return interface;
}

inline std::optional<std::string> stringOf(const platform::foundation::Value::Dictionary& d,
                                           const char* key) {
  // A missing key and a value of another type both give nullopt.
  const platform::foundation::Value* v = d.find(key);
  return v && v->asString() ? std::optional<std::string>(*v->asString()) : std::nullopt;
}

}  // namespace OVNURLSessionHandlerDetail
