/*
 * Runs a small state machine for one service: disconnected, connecting, connected. The first
 * handler starts an attempt; the broker's reply and the answer on the control channel each hop
 * back onto taskQueue_ before the state moves on, and the handlers are then told through
 * statusUpdateQueue_. Broker, connection and control errors meet in handlerConnectionError, which
 * closes and schedules a retry. Callbacks carry the number of their attempt and recheck it after
 * the hop, because the attempt may have ended while the block waited.
 */
#include "ipc/OVNXPCClientConnection.h"

#include <atomic>
#include <utility>

#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/OVNServiceStatusProtocol.h"
#include "ipc/OVNXPCConstants.h"
#include "ipc/Timing.h"

using platform::foundation::Error;
using platform::xpc::XPCConnection;
using platform::xpc::XPCInterface;

namespace {

unsigned long seconds(std::chrono::milliseconds delay) {
  return static_cast<unsigned long>(
      std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

}  // namespace

// The object must be owned by a shared_ptr, since its methods call shared_from_this() and
// weak_from_this(). make_shared needs a public constructor, so the constructor takes the private
// Key type as a marker.
std::shared_ptr<OVNXPCClientConnection> OVNXPCClientConnection::initWithServiceName(
    const std::string& serviceName, std::shared_ptr<const XPCInterface> interface) {
  return std::make_shared<OVNXPCClientConnection>(Key{}, serviceName, std::move(interface));
}

OVNXPCClientConnection::OVNXPCClientConnection(Key, std::string serviceName,
                                               std::shared_ptr<const XPCInterface> interface)
    : serviceName_(std::move(serviceName)),
      interface_(std::move(interface)),
      taskQueue_(platform::dispatch::Queue::concurrent(
          "com.orvane.xpc.clienthelper.clientConnection.taskqueue")),
      statusUpdateQueue_(platform::dispatch::Queue::serial(
          "com.orvane.xpc.clienthelper.clientConnection.statusUpdateQueue")) {
  OVNQueueMonitor::monitorDispatchQueue(taskQueue_);
  OVNQueueMonitor::monitorDispatchQueue(statusUpdateQueue_);
}

// Queued blocks hold either a strong reference, which would have kept the object alive, or a weak
// one that no longer locks, so the members are read here without the queue. Waiting on taskQueue_
// instead could deadlock, as the last reference may be dropped by a block running on it.
OVNXPCClientConnection::~OVNXPCClientConnection() {
  if (connection_) connection_->invalidateQuietly();
  if (controlConnection_) controlConnection_->invalidateQuietly();
  if (isNotificationObserverRegistered_) OVNDistributedNotificationCenter::removeObserver(this);
}

// Waits for barrier blocks queued earlier. Like the other sync queries it must not be called from
// a block on taskQueue_; status handlers may call it, as they run on the other queue.
std::uint64_t OVNXPCClientConnection::connStatus() {
  return taskQueue_->sync([this] { return connStatus_; });
}

// Only queues the work, so the handler may not be in the map yet on return. Registering the same
// UUID twice leaves one entry with the newer handler.
void OVNXPCClientConnection::registerWithUUID(const std::string& uuid, StatusHandler handler) {
  taskQueue_->barrierAsync([self = shared_from_this(), uuid, handler = std::move(handler)] {
    auto& log = OrvaneLogger::xpc();
    log.log("Register status handler for UUID '%{public}@' and service '%{public}@'", uuid,
            self->serviceName_);
    if (self->statusHandlers_.empty()) self->addNotificationObservers();
    self->statusHandlers_[uuid] = handler;
    const unsigned long count = self->statusHandlers_.size();
    switch (self->connStatus_) {
      case kConnected: {
        log.log("Existing XPC connection found. (UUID: %{public}@, Service name: %{public}@)", uuid,
                self->serviceName_);
        log.log("Current registered UUIDs: %lu for service '%{public}@'", count,
                self->serviceName_);
        Proxy proxy = self->connection_->remoteObjectProxy();
        self->statusUpdateQueue_->async([uuid, name = self->serviceName_, handler, proxy] {
          OrvaneLogger::xpc().log("Update status to UUID '%{public}@' for service '%{public}@'",
                                  uuid, name);
          if (handler) handler(proxy);
        });
        break;
      }
      // Nothing to start: the handler is in the map by now, so the fan-out after updateConnection
      // reaches it.
      case kConnecting:
        log.log(
            "XPC connection is being established. Waiting for connection. (UUID: %{public}@, "
            "Service name: %{public}@)",
            uuid, self->serviceName_);
        log.log("Current registered UUIDs: %lu for service '%{public}@'", count,
                self->serviceName_);
        break;
      case kDisconnected:
        log.log(
            "Current XPC connection status is disconnected (%lu). (UUID: %{public}@, Service "
            "name: %{public}@)",
            static_cast<unsigned long>(self->connStatus_), uuid, self->serviceName_);
        // Connects at once even if a delayed retry is still pending; that retry does nothing if it
        // finds the state connecting or connected.
        self->startConnection();
        break;
      default:
        log.error(
            "Unexpected XPC connection status found (%lu). (UUID: %{public}@, Service name: "
            "%{public}@)",
            static_cast<unsigned long>(self->connStatus_), uuid, self->serviceName_);
        break;
    }
  });
}

void OVNXPCClientConnection::unregisterWithUUID(const std::string& uuid) {
  taskQueue_->barrierAsync([self = shared_from_this(), uuid] {
    auto& log = OrvaneLogger::xpc();
    log.debug("Unregister status handler for UUID '%{public}@' and service '%{public}@'", uuid,
              self->serviceName_);
    self->statusHandlers_.erase(uuid);
    log.debug("Current registered UUIDs: %lu for service '%{public}@'",
              static_cast<unsigned long>(self->statusHandlers_.size()), self->serviceName_);
    if (!self->statusHandlers_.empty()) return;
    log.debug("Here are no status handlers for service '%{public}@'", self->serviceName_);
    self->closeConnection();
    self->removeNotificationObservers();
  });
}

// Takes a new attempt number before asking the broker, so callbacks of earlier attempts no longer
// match. The broker may hold the request for a long time, hence the weak reference: a pending
// request does not keep this object alive.
void OVNXPCClientConnection::startConnection() {
  OrvaneLogger::xpc().log("Start to connect to the service '%{public}@'.", serviceName_);
  connStatus_ = kConnecting;
  const std::uint64_t attempt = ++attempt_;
  std::weak_ptr<OVNXPCClientConnection> weak = weak_from_this();
  xpcBroker_.requestListenerEndpointForService(
      serviceName_, [weak, attempt, name = serviceName_](Endpoint listener, Endpoint control,
                                                         std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) return;
        if (!error && listener && control) {
          self->openConnectionWithListenerEndpoint(std::move(listener), std::move(control),
                                                   attempt);
          return;
        }
        OrvaneLogger::xpc().error(
            "Broker returned error or incorrect endpoint listeners. (Error: %{public}@, Endpoint "
            "listener: %{public}@, Control endpoint listener: %{public}@, Serivce name: "
            "%{public}@)",
            error, listener, control, name);
        self->handlerConnectionError(attempt);
      });
}

void OVNXPCClientConnection::openConnectionWithListenerEndpoint(Endpoint listenerEndpoint,
                                                                Endpoint controlEndpoint,
                                                                std::uint64_t attempt) {
  taskQueue_->barrierAsync([self = shared_from_this(), listenerEndpoint, controlEndpoint, attempt] {
    // Both tests are needed, since closing does not change attempt_. If attempt 3 is closed and
    // nothing restarts, attempt_ is still 3 but the state is disconnected; if a handler registers
    // again, the state is connecting but attempt_ is 4.
    if (attempt != self->attempt_ || self->connStatus_ != kConnecting) {
      // The attempt was closed meanwhile (its last handler went): nothing to open.
      OrvaneLogger::xpc().log(
          "Endpoints of the service '%{public}@' came after the attempt was closed. Drop them.",
          self->serviceName_);
      return;
    }
    const std::string& name = self->serviceName_;
    OrvaneLogger::xpc().log(
        "Open a XPC connection from listener endpoint for the service '%{public}@'", name);
    auto connection = XPCConnection::initWithListenerEndpoint(listenerEndpoint);
    connection->setRemoteObjectInterface(self->interface_);
    auto control = XPCConnection::initWithListenerEndpoint(controlEndpoint);
    control->setRemoteObjectInterface(
        XPCInterface::interfaceWithProtocol<OVNServiceStatusProtocol>());

    // The handlers below are stored by connections that this object will own, so a strong
    // reference in them would form a cycle and neither side would be freed.
    std::weak_ptr<OVNXPCClientConnection> weak = self;
    auto onError = [weak, attempt](const char* which) {
      return [weak, attempt, which] {
        auto self = weak.lock();
        if (!self) return;
        if (std::string_view(which) == "interruption") {
          OrvaneLogger::xpc().log("Interruption handler called. (service: %{public}@)",
                                  self->serviceName_);
        } else if (std::string_view(which) == "invalidation") {
          OrvaneLogger::xpc().log("Invalidation handler called. (service: %{public}@)",
                                  self->serviceName_);
        } else if (std::string_view(which) == "control interruption") {
          OrvaneLogger::xpc().log(
              "Control connection's interruption handler called. (service: %{public}@)",
              self->serviceName_);
        } else {
          OrvaneLogger::xpc().log(
              "Control connection's invalidation handler called. (service: %{public}@)",
              self->serviceName_);
        }
        self->handlerConnectionError(attempt);
      };
    };
    // Handlers and interfaces are set before resume(), so that a failure right after it already
    // finds a handler.
    connection->setInterruptionHandler(onError("interruption"));
    connection->setInvalidationHandler(onError("invalidation"));
    control->setInterruptionHandler(onError("control interruption"));
    control->setInvalidationHandler(onError("control invalidation"));
    connection->resume();
    control->resume();
    OrvaneLogger::xpc().log("Verify connection status for the service '%{public}@'", name);

    auto proxy = control->remoteObjectProxyWithErrorHandler<OVNServiceStatusProtocol>(
        [weak, attempt](const Error& error) {
          auto self = weak.lock();
          if (!self) return;
          OrvaneLogger::xpc().error(
              "Connection to the service '%{public}@' is invalid. Error: %{public}@",
              self->serviceName_, error.localizedDescription());
          self->handlerConnectionError(attempt);
        });
    // Any answer proves the service alive, so the text is ignored. The reply holds both
    // connections until updateConnection stores them in the members; if the object is gone by
    // then, they are closed here.
    proxy->statusWithReply([weak, attempt, connection, control](std::optional<std::string>) {
      auto self = weak.lock();
      if (!self) {
        if (connection) connection->invalidateQuietly();
        if (control) control->invalidateQuietly();
        return;
      }
      OrvaneLogger::xpc().log("Connection to '%{public}@' (pid: %d) is valid.", self->serviceName_,
                              static_cast<int>(control->processIdentifier()));
      self->updateConnection(connection, control, attempt);
    });
  });
}

void OVNXPCClientConnection::updateConnection(Connection connection, Connection controlConnection,
                                              std::uint64_t attempt) {
  taskQueue_->barrierAsync([self = shared_from_this(), connection, controlConnection, attempt] {
    if (attempt != self->attempt_ || self->connStatus_ != kConnecting) {
      // Completed too late (closed, or connected by another attempt): let it go for good.
      if (connection) connection->invalidateQuietly();
      if (controlConnection) controlConnection->invalidateQuietly();
      return;
    }
    OrvaneLogger::xpc().log(
        "Update connection and control connection for the service '%{public}@'.",
        self->serviceName_);
    // The state and both connections change in one barrier block, so a query that sees kConnected
    // can use connection_ without a null check.
    self->connStatus_ = kConnected;
    self->connection_ = connection;
    self->controlConnection_ = controlConnection;
    self->updateStatusToAllWithProxyObject(connection->remoteObjectProxy());
  });
}

// A plain block is enough, because it only reads the map. It runs before barrier blocks queued
// after it, so the nil for a lost connection is passed on ahead of the next proxy.
void OVNXPCClientConnection::updateStatusToAllWithProxyObject(Proxy proxy) {
  taskQueue_->async([self = shared_from_this(), proxy] {
    const std::string description = proxy ? proxy->description() : std::string("(null)");
    OrvaneLogger::xpc().log(
        "Send a proxy object '%{public}@' to all handlers (count: %lu) for the service "
        "'%{public}@'",
        description, static_cast<unsigned long>(self->statusHandlers_.size()), self->serviceName_);
    // Each handler is copied into its own block, so one that is already queued still runs after
    // its UUID is unregistered.
    for (const auto& entry : self->statusHandlers_) {
      // Copied by name: clang before 16 cannot capture structured bindings.
      self->statusUpdateQueue_->async([uuid = entry.first, handler = entry.second, proxy,
                                       description, name = self->serviceName_] {
        OrvaneLogger::xpc().log(
            "Send a proxy object '%{public}@' to a handler (UUID: %{public}@) for the service "
            "'%{public}@'",
            description, uuid, name);
        if (handler) handler(proxy);
      });
    }
  });
}

// One failure may be reported several times, for instance by interruption and then invalidation of
// attempt 3. If both pass the test, the second finds the state disconnected and sends no second
// nil. Each schedules a retry; once the first has started attempt 4, the other finds the state no
// longer disconnected and gives up.
void OVNXPCClientConnection::handlerConnectionError(std::uint64_t attempt) {
  taskQueue_->barrierAsync([self = shared_from_this(), attempt] {
    if (attempt != self->attempt_) return;  // an attempt closed before; its successor goes on
    OrvaneLogger::xpc().error("Handle XPC connection error for the service '%{public}@'",
                              self->serviceName_);
    // Must come before closeConnection(), which resets the state tested here. A failure while
    // still connecting sends no nil, as no proxy of this attempt was handed out.
    if (self->connStatus_ == kConnected) self->updateStatusToAllWithProxyObject(nullptr);
    self->closeConnection();
    self->reconnectWithDelay(ipc::timing().clientRetryDelay);
  });
}

// Leaves attempt_ alone; the disconnected state makes late callbacks of the closed attempt drop
// what they bring, until startConnection() takes the next number. Without connections it only
// resets the state, so it may be called twice.
void OVNXPCClientConnection::closeConnection() {
  OrvaneLogger::xpc().log("Close XPC connection for the service '%{public}@'.", serviceName_);
  if (connection_) {
    OrvaneLogger::xpc().log("Found a connection. Close it.");
    if (connection_) connection_->invalidateQuietly();
    connection_.reset();
  }
  if (controlConnection_) {
    OrvaneLogger::xpc().log("Found a control connection. Close it.");
    if (controlConnection_) controlConnection_->invalidateQuietly();
    controlConnection_.reset();
  }
  connStatus_ = kDisconnected;
}

// Only schedules; whether the retry is still wanted is decided when it runs. The weak reference
// lets the object go during the wait, and the copied name serves the log line in that case.
void OVNXPCClientConnection::reconnectWithDelay(std::chrono::milliseconds delay) {
  OrvaneLogger::xpc().log("Reconnect after %lu seconds. (Service name: %{public}@)", seconds(delay),
                          serviceName_);
  std::weak_ptr<OVNXPCClientConnection> weak = weak_from_this();
  taskQueue_->after(delay, [weak, name = serviceName_] {
    auto self = weak.lock();
    if (!self) {
      OrvaneLogger::xpc().log(
          "Reconnection has been cancelled since self object is nil. (Service name: %{public}@)",
          name);
      return;
    }
    // The delayed block is not a barrier, while startConnection() changes state, so the work moves
    // into one. The state is checked inside it, since a newly registered handler may have started
    // a connection meanwhile.
    self->taskQueue_->barrierAsync([self] {
      if (self->connStatus_ != kDisconnected) {
        OrvaneLogger::xpc().log(
            "XPC connection status is NOT disconnected (%lu). Skip retrying. (Service name: "
            "%{public}@)",
            static_cast<unsigned long>(self->connStatus_), self->serviceName_);
        return;
      }
      if (self->statusHandlers_.empty()) return;  // nobody left to connect for
      OrvaneLogger::xpc().log(
          "XPC connection status is waiting for retry. Reconnection start. (Service name: "
          "%{public}@)",
          self->serviceName_);
      self->startConnection();
    });
  });
}

// The name is compared first, so notices for other services or without a name leave the flag
// alone. exchange() returns the old value: the first notice gets false and goes on, a second gets
// true and returns.
void OVNXPCClientConnection::handleXPCServiceRegistered(
    const std::optional<std::string>& registeredName) {
  // Anyone may post this: one check waits on the queue at a time, however many come.
  if (registeredName != serviceName_ || registeredCheckPending_.exchange(true)) return;
  taskQueue_->async([self = shared_from_this(), registeredName] {
    // Cleared before the state is read, so a notice arriving during this check queues another one
    // instead of being lost.
    self->registeredCheckPending_ = false;
    if (self->connStatus_ != kDisconnected) return;
    OrvaneLogger::xpc().log(
        "Received registered notification for the xpc service name '%{public}@', and currently "
        "disconnected status. Retry immediately.",
        self->serviceName_);
    self->reconnectWithDelay(std::chrono::milliseconds(0));
  });
}

// Repeated calls do nothing, so there is at most one registration. `this` is the key for removal,
// while the callback holds a weak reference and does nothing once the object is gone.
void OVNXPCClientConnection::addNotificationObservers() {
  if (isNotificationObserverRegistered_) return;
  OrvaneLogger::xpc().log("Add notification observer(s).");
  std::weak_ptr<OVNXPCClientConnection> weak = weak_from_this();
  OVNDistributedNotificationCenter::addObserver(
      this,
      [weak](const OVNDistributedNotificationCenter::Notification& notification) {
        if (auto self = weak.lock()) {
          self->handleXPCServiceRegistered(OVNDistributedNotificationCenter::userInfoString(
              notification, kOVNXPCRegisteredNameKey));
        }
      },
      kOVNXPCRegisteredNotification);
  isNotificationObserverRegistered_ = true;
}

void OVNXPCClientConnection::removeNotificationObservers() {
  if (!isNotificationObserverRegistered_) return;
  OVNDistributedNotificationCenter::removeObserver(this);
  isNotificationObserverRegistered_ = false;
  OrvaneLogger::xpc().log("Removed all notification observer(s).");
}

OVNXPCClientConnection::Proxy OVNXPCClientConnection::remoteObjectProxy() {
  return taskQueue_->sync([this]() -> Proxy {
    if (connStatus_ == kConnected) return connection_->remoteObjectProxy();
    OrvaneLogger::xpc().log(
        "XPC connection status is NOT connected (%lu). (Service name: %{public}@)",
        static_cast<unsigned long>(connStatus_), serviceName_);
    return nullptr;
  });
}

OVNXPCClientConnection::Proxy OVNXPCClientConnection::remoteObjectProxyWithErrorHandler(
    ErrorHandler handler) {
  Proxy proxy = taskQueue_->sync([this, &handler]() -> Proxy {
    if (connStatus_ == kConnected) {
      return connection_->remoteObjectProxyWithErrorHandler([handler](const Error& error) {
        if (handler) handler(error.localizedDescription());
      });
    }
    OrvaneLogger::xpc().log(
        "XPC connection status is NOT connected (%lu). (Serivce name: %{public}@)",
        static_cast<unsigned long>(connStatus_), serviceName_);
    return nullptr;
  });
  // Called on the caller's thread after the sync block has ended, so the handler may query this
  // object without a deadlock.
  if (!proxy && handler)
    handler("Cannot find a connection for the service '" + serviceName_ + "'.");
  return proxy;
}

// Waits behind unregister blocks queued earlier; OVNXPCClientHelper::disconnectService relies on
// this to get the count after its own removal.
std::uint64_t OVNXPCClientConnection::numberOfRegisteredClient() {
  return taskQueue_->sync([this] { return static_cast<std::uint64_t>(statusHandlers_.size()); });
}
