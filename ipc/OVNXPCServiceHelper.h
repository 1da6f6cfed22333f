#pragma once

// Offers the process's brokered XPC services. For each service it opens two anonymous
// listeners, the service's own and its control channel (OVNServiceStatusProtocol), posts both
// endpoints to the broker daemon under the service name, posts them again when the daemon
// restarts or asks for them, and accepts only peers signed by the maker with valid
// hardened-runtime entitlements.
//
// All state lives on taskQueue; the public operations queue their work there and return.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ipc/OVNOrvaneXPCBroker.h"
#include "ipc/OVNServiceStatusProtocol.h"
#include "ipc/OVNXPCServiceHelperProtocol.h"
#include "platform/dispatch/Queue.h"
#include "platform/xpc/XPC.h"

class OVNXPCServiceHelper final : public OVNXPCServiceHelperProtocol,
                                  public OVNServiceStatusProtocol,
                                  public platform::xpc::XPCListenerDelegate,
                                  public std::enable_shared_from_this<OVNXPCServiceHelper> {
  struct Key {};

 public:
  // The process-wide helper, made once.
  static std::shared_ptr<OVNXPCServiceHelper> sharedHelper();
  // A helper of its own (tests; the process-wide one is sharedHelper()).
  static std::shared_ptr<OVNXPCServiceHelper> create();

  explicit OVNXPCServiceHelper(Key);
  ~OVNXPCServiceHelper() override;
  OVNXPCServiceHelper(const OVNXPCServiceHelper&) = delete;
  OVNXPCServiceHelper& operator=(const OVNXPCServiceHelper&) = delete;

  void startService(const std::string& serviceName, platform::xpc::ExportedObject handlerObject,
                    std::shared_ptr<const platform::xpc::XPCInterface> protocol) override;
  // The same for an object of protocol P.
  template <class P>
  void startService(const std::string& serviceName, std::shared_ptr<P> handlerObject) {
    startService(serviceName, platform::xpc::ExportedObject::of<P>(std::move(handlerObject)),
                 platform::xpc::XPCInterface::interfaceWithProtocol<P>());
  }
  void startServiceWithConnectionHandler(const std::string& serviceName,
                                         ConnectionHandler handler) override;
  void stopService(const std::string& serviceName) override;

  // The control channel: answers "1.4".
  void statusWithReply(platform::xpc::Reply<std::optional<std::string>> reply) override;

  bool shouldAcceptNewConnection(
      const std::shared_ptr<platform::xpc::XPCListener>& listener,
      const std::shared_ptr<platform::xpc::XPCConnection>& newConnection) override;

  bool notificationObserverRegistered() const;

  const std::shared_ptr<platform::dispatch::Queue>& taskQueue() const { return taskQueue_; }

 public:
  // Posts of endpoints started so far (diagnostics and tests).
  std::uint64_t postsStarted() const { return postsStarted_.load(); }

 private:
  struct Entry {
    std::shared_ptr<platform::xpc::XPCListener> listener;
    std::shared_ptr<const platform::xpc::XPCInterface> interface;
    platform::xpc::ExportedObject handler;
    ConnectionHandler connectionHandler;
    bool registered = false;
    // The control channel of a service (recorded, so that it is never posted as a service).
    bool isControl = false;
    // A post of the endpoints is on its way; requests meanwhile make one more, after it.
    bool posting = false;
    bool repostWanted = false;
  };

  static std::string controlEntryName(const std::string& serviceName);
  // Registration requests seen by the observer and not yet handled on the task queue: a
  // bounded set of names (beyond it, every service counts as requested).
  void noteServiceUpdateRequest(const std::optional<std::string>& name);
  void handlePendingServiceUpdateRequests();
  void postFinished(const std::string& serviceName, bool success);

  // Each runs on taskQueue.
  void startServiceOnQueue(const std::string& serviceName, Entry entry);
  void startControlChannelForService(const std::string& serviceName);
  void stopControlChannelForService(const std::string& serviceName);
  std::shared_ptr<platform::xpc::XPCListenerEndpoint> controlListenerEndpointForService(
      const std::string& serviceName);
  void postEndpointForService(const std::string& serviceName);
  void addNotificationObservers();
  void removeNotificationObservers();
  void handleServiceManagerStarted();
  void handleServiceUpdateRequest(const std::optional<std::string>& requestName);

  std::shared_ptr<platform::dispatch::Queue> taskQueue_;
  std::map<std::string, Entry> listeners_;
  OVNOrvaneXPCBroker broker_;
  bool notificationObserverRegistered_ = false;
  std::atomic<std::uint64_t> postsStarted_{0};
  std::mutex pendingMutex_;
  std::set<std::string> pendingRequests_;
  bool pendingAll_ = false;
  bool drainScheduled_ = false;
};
