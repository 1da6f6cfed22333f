#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/xpc/XPC.h"

// What a process does to offer a brokered service.
class OVNXPCServiceHelperProtocol {
 public:
  // Configures and resumes the new connection itself; true accepts it.
  using ConnectionHandler =
      std::function<bool(const std::shared_ptr<platform::xpc::XPCConnection>& connection)>;

  virtual ~OVNXPCServiceHelperProtocol() = default;
  // Accepted connections export `handlerObject` under `protocol`. Returns at once.
  virtual void startService(const std::string& serviceName,
                            platform::xpc::ExportedObject handlerObject,
                            std::shared_ptr<const platform::xpc::XPCInterface> protocol) = 0;
  // Accepted connections go to `handler`. Returns at once.
  virtual void startServiceWithConnectionHandler(const std::string& serviceName,
                                                 ConnectionHandler handler) = 0;
  // Closes the service and its control channel. Returns at once.
  virtual void stopService(const std::string& serviceName) = 0;
};
