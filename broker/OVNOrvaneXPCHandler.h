#pragma once

// The endpoint broker daemon's one object: it owns the listener on "com.orvane.xpc.broker", the
// registry of services (name to the service's two listener endpoints and the daemon's own
// connection to the control endpoint) and the requests parked until their service registers.
// The registry and the waiting list are touched only on taskQueue ("com.orvane.xpc.handler").

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/OVNOrvaneXPCInterfaceProtocol.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/xpc/XPC.h"

class OVNOrvaneXPCHandler final : public OVNOrvaneXPCInterfaceProtocol,
                                  public platform::xpc::XPCListenerDelegate,
                                  public std::enable_shared_from_this<OVNOrvaneXPCHandler> {
  struct Key {};

 public:
  // The process-wide handler, made and started once.
  static std::shared_ptr<OVNOrvaneXPCHandler> sharedHandler();
  // A started handler of its own (tests run one inside their process).
  static std::shared_ptr<OVNOrvaneXPCHandler> initSingleton();

  // The longest service name taken, in bytes: service names are reverse-DNS names, far shorter.
  static constexpr std::size_t kMaximumServiceNameLength = 255;
  // Look-ups parked at once by one client connection, and by all connections of one user; one
  // more gets an error reply at once.
  static constexpr std::size_t kMaximumParkedPerConnection = 32;
  static constexpr std::size_t kMaximumParkedPerUser = 128;
  // The names the product's root services serve (docs/broker.md): only a peer running as root may
  // register them, whoever signed it.
  static bool isRootServiceName(const std::string& serviceName);

  explicit OVNOrvaneXPCHandler(Key);
  ~OVNOrvaneXPCHandler() override;
  OVNOrvaneXPCHandler(const OVNOrvaneXPCHandler&) = delete;
  OVNOrvaneXPCHandler& operator=(const OVNOrvaneXPCHandler&) = delete;

  // False when the listener could not be resumed (another daemon serves the name), with why.
  bool isListening(platform::foundation::Error* error = nullptr) const;
  // Stops listening (tests); registrations and parked requests stay as they are.
  void invalidate();

  bool shouldAcceptNewConnection(
      const std::shared_ptr<platform::xpc::XPCListener>& listener,
      const std::shared_ptr<platform::xpc::XPCConnection>& newConnection) override;

  // The protocol, as one client connection's calls reach it. Registration and request do
  // nothing on the calling thread but queue their work on taskQueue.
  void statusWithReply(StatusReply reply) override;
  void registerXPCListenerEndpoint(Endpoint listenerEndpoint, Endpoint controlEndpoint,
                                   std::optional<std::string> serviceName,
                                   RegisterReply reply) override;
  void xpcListenerEndpointForService(std::optional<std::string> serviceName,
                                     EndpointsReply reply) override;
  // The calls of a known client connection, run by the user `uid`: its parked replies go when
  // the client does, and count against the client's and the user's bounds. (The calls above
  // come from this process and count as its own user's, with no bound on parked look-ups.)
  void registerXPCListenerEndpointFromClient(Endpoint listenerEndpoint, Endpoint controlEndpoint,
                                             std::optional<std::string> serviceName,
                                             RegisterReply reply, uid_t uid);
  void xpcListenerEndpointForServiceFromClient(std::optional<std::string> serviceName,
                                               EndpointsReply reply, std::uint64_t client,
                                               std::optional<uid_t> uid = std::nullopt);
  // The client connection `client` ended: its parked requests are dropped.
  void clientDidEnd(std::uint64_t client);

  void sendNotificationToRegisteredXPCName(const std::string& serviceName);
  void sendNotificationToRegisterForName(const std::string& serviceName);

  // Snapshots, for diagnostics and tests.
  std::vector<std::string> registeredServiceNames() const;
  // Control connections held: of registered services and of registrations being checked.
  std::size_t controlConnectionCount() const;
  std::size_t waitingRequestCount() const;

  const std::shared_ptr<platform::dispatch::Queue>& taskQueue() const { return taskQueue_; }

 private:
  // The signed program behind a control connection: identifier and team, when it is the
  // maker's validly signed code.
  using Identity = std::pair<std::string, std::string>;
  struct Entry {
    Endpoint listener;
    Endpoint control;
    std::shared_ptr<platform::xpc::XPCConnection> connection;
    std::optional<Identity> identity;
  };
  struct Waiting {
    std::string serviceName;
    EndpointsReply reply;
    std::uint64_t client = 0;  // 0: not tied to a client connection
    std::optional<uid_t> uid;  // the client's user (none for this process's own requests)
  };

  void start();
  // On taskQueue.
  void _registerXPCListenerEndpoint(Endpoint listenerEndpoint, Endpoint controlEndpoint,
                                    std::optional<std::string> serviceName, RegisterReply reply,
                                    uid_t registrant);
  void _xpcListenerEndpointForService(std::optional<std::string> serviceName, EndpointsReply reply,
                                      std::uint64_t client, std::optional<uid_t> uid);
  // False, with the error reply sent by the caller, for a name longer than the bound.
  static bool nameWithinBound(const std::string& serviceName);
  void storeRegistration(const std::string& serviceName, Entry entry, RegisterReply reply);
  void finishPendingRegistration(const std::string& serviceName,
                                 const std::shared_ptr<platform::xpc::XPCConnection>& connection);
  static std::optional<Identity> identityOf(const platform::xpc::XPCConnection& connection);
  // Forgets the entry of `serviceName`: only while it holds `connection`, or whatever it holds
  // when `connection` is null.
  void forgetService(const std::string& serviceName,
                     const std::shared_ptr<platform::xpc::XPCConnection>& connection);
  void logRegisteredServices() const;

  std::shared_ptr<platform::dispatch::Queue> taskQueue_;
  std::map<std::string, Entry> listeners_;
  // Registrations whose status check is on its way: one per name (a newer one replaces it).
  struct PendingRegistration {
    std::shared_ptr<platform::xpc::XPCConnection> connection;
    std::shared_ptr<std::atomic<bool>> superseded;
  };
  std::map<std::string, PendingRegistration> pendingRegistrations_;
  std::map<std::string, Waiting> waitingList_;
  std::shared_ptr<platform::xpc::XPCListener> xpcServiceListener_;
  bool listening_ = false;
  std::optional<platform::foundation::Error> listenError_;
  std::atomic<std::uint64_t> nextClient_{1};
};
