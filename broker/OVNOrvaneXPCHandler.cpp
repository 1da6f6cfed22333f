/*
 * Runs the broker through which processes find each other's XPC endpoints by service name.
 * Accepted clients talk to a per-connection session, which passes registrations and look-ups to
 * the handler. These hop onto one serial queue, where the tables of registered, pending and
 * waiting entries are read and changed. A registration is stored only after the service has
 * answered a status call on its control endpoint, and storing it answers the look-ups parked for
 * that name. When a connection ends, its handler removes the service or the parked requests that
 * belonged to it.
 */
#include "broker/OVNOrvaneXPCHandler.h"

#include <unistd.h>

#include <utility>

#include "foundation/OrvaneLogger.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/OVNOrvaneXPCBroker.h"
#include "ipc/OVNServiceStatusProtocol.h"
#include "ipc/OVNXPCConstants.h"
#include "platform/codesign/Code.h"
#include "platform/foundation/UUID.h"
#include "trust/OVNCodeSignValidator.h"

using platform::foundation::Error;
using platform::foundation::Value;
using platform::xpc::ExportedObject;
using platform::xpc::XPCConnection;
using platform::xpc::XPCInterface;
using platform::xpc::XPCListener;

namespace {

// What one client connection exports: the handler, with the calls tagged by the connection they
// came on, so that a request parked for a client that went away can be dropped.
class ClientSession final : public OVNOrvaneXPCInterfaceProtocol {
 public:
  ClientSession(std::weak_ptr<OVNOrvaneXPCHandler> handler, std::uint64_t client, uid_t uid)
      : handler_(std::move(handler)), client_(client), uid_(uid) {}

  void statusWithReply(StatusReply reply) override {
    // If the handler is already gone, the call ends here and the reply block is dropped without
    // being run. The same holds for the other two calls.
    if (auto h = handler_.lock()) h->statusWithReply(std::move(reply));
  }
  void registerXPCListenerEndpoint(Endpoint listenerEndpoint, Endpoint controlEndpoint,
                                   std::optional<std::string> serviceName,
                                   RegisterReply reply) override {
    if (auto h = handler_.lock())
      h->registerXPCListenerEndpointFromClient(std::move(listenerEndpoint),
                                               std::move(controlEndpoint), std::move(serviceName),
                                               std::move(reply), uid_);
  }
  void xpcListenerEndpointForService(std::optional<std::string> serviceName,
                                     EndpointsReply reply) override {
    if (auto h = handler_.lock())
      h->xpcListenerEndpointForServiceFromClient(std::move(serviceName), std::move(reply), client_,
                                                 uid_);
  }

 private:
  // Weak, so an open client connection doesn't keep the handler alive.
  std::weak_ptr<OVNOrvaneXPCHandler> handler_;
  std::uint64_t client_;
  // Taken from the connection when it is accepted, not from anything the client sends, so the
  // rules on root names and on parked requests per user can rest on it.
  uid_t uid_;
};

// The services of the product that run as root, by the names they register.
constexpr const char* kRootServiceNames[] = {
    "com.orvane.bootstrap.installer",                    // the bootstrap daemon's values
    "com.orvane.installer.downloaderControllerService",  // the bootstrap daemon's cancel
    "com.orvane.configxpc",                              // the settings daemon
    "com.orvane.YotJWToken",                             // the management agent's tokens
};

// Lets a missing endpoint be logged without dereferencing it.
std::string describe(const std::shared_ptr<platform::xpc::XPCListenerEndpoint>& endpoint) {
  return endpoint ? endpoint->description() : std::string("(null)");
}

}  // namespace

// Matches the whole name exactly; a name that merely begins with one of these is an ordinary name.
bool OVNOrvaneXPCHandler::isRootServiceName(const std::string& serviceName) {
  for (const char* name : kRootServiceNames)
    if (serviceName == name) return true;
  return false;
}

// Names become table keys, log text and notification contents, so their size is limited before any
// of that. The length is counted in bytes and the limit itself is still accepted. The refusal logs
// only the sizes, not the long name.
bool OVNOrvaneXPCHandler::nameWithinBound(const std::string& serviceName) {
  if (serviceName.size() <= kMaximumServiceNameLength) return true;
  OrvaneLogger::cbr().error("Refused a service name of %lu bytes: the longest taken is %lu.",
                            static_cast<unsigned long>(serviceName.size()),
                            static_cast<unsigned long>(kMaximumServiceNameLength));
  return false;
}

std::shared_ptr<OVNOrvaneXPCHandler> OVNOrvaneXPCHandler::sharedHandler() {
  // The shared pointer is allocated with new and never freed, so the handler is not destroyed at
  // process exit while queues or connections may still use it. The static initialisation runs once
  // even when several threads come first.
  static const std::shared_ptr<OVNOrvaneXPCHandler>& handler =
      *new std::shared_ptr<OVNOrvaneXPCHandler>(initSingleton());
  return handler;
}

std::shared_ptr<OVNOrvaneXPCHandler> OVNOrvaneXPCHandler::initSingleton() {
  // Starting is a separate step because start() calls shared_from_this(), which works only once a
  // shared pointer owns the object. It could not be done in the constructor.
  auto handler = std::make_shared<OVNOrvaneXPCHandler>(Key{});
  handler->start();
  return handler;
}

OVNOrvaneXPCHandler::OVNOrvaneXPCHandler(Key)
    : taskQueue_(platform::dispatch::Queue::serial("com.orvane.xpc.handler")) {}

// Blocks on the task queue hold a strong reference to the handler, so none of them is left when
// this runs and the table can be read here without going through the queue.
OVNOrvaneXPCHandler::~OVNOrvaneXPCHandler() {
  if (xpcServiceListener_) xpcServiceListener_->invalidate();
  for (auto& [name, entry] : listeners_) {
    if (entry.connection) entry.connection->invalidateQuietly();
  }
}

void OVNOrvaneXPCHandler::start() {
  OrvaneLogger::cbr().log("Initializing XPC broker");
  xpcServiceListener_ = OVNOrvaneXPCBroker::createListenerForBrokerService();
  // The delegate is set before resume, so the first incoming connection already finds it.
  xpcServiceListener_->setDelegate(shared_from_this());
  Error error("", 0);
  listening_ = xpcServiceListener_->resume(&error);
  if (!listening_) {
    // Kept so that isListening can still give the reason later, long after start has returned.
    listenError_ = error;
    OrvaneLogger::cbr().error("Cannot listen on the service '%{public}@': %{public}@",
                              std::string(kOVNXPCBrokerServiceName), error.localizedDescription());
    return;
  }
  // Posted only once the listener is running: after a failed start nobody is told that the broker
  // is there.
  OVNDistributedNotificationCenter::postNotificationName(kOVNXPCBrokerServerDidStartNotification);
}

// The caller's error is written only when the broker is not listening; on success it is left
// untouched.
bool OVNOrvaneXPCHandler::isListening(Error* error) const {
  if (!listening_ && error && listenError_) *error = *listenError_;
  return listening_;
}

// Ends only the listener for new connections. Registered services and their control connections
// stay as they are.
void OVNOrvaneXPCHandler::invalidate() {
  if (xpcServiceListener_) xpcServiceListener_->invalidate();
}

bool OVNOrvaneXPCHandler::shouldAcceptNewConnection(
    const std::shared_ptr<XPCListener>&, const std::shared_ptr<XPCConnection>& newConnection) {
  const int pid = static_cast<int>(newConnection->processIdentifier());
  OrvaneLogger::cbr().log("Received new connection from PID: '%d'", pid);
  if (!OVNCodeSignValidator::isOrvaneSignTypeForConnection(newConnection.get())) {
    OrvaneLogger::cbr().error("Invalid codesign detected for PID: '%d', drop the xpc connection.",
                              pid);
    return false;
  }
  OrvaneLogger::cbr().log("Codesign is valid for the connection from the process with PID: '%d'",
                          pid);
  // The number ties the look-ups that this connection parks to the connection itself, so that
  // clientDidEnd can find them. A process with two connections has two numbers.
  const std::uint64_t client = nextClient_++;
  std::weak_ptr<OVNOrvaneXPCHandler> weak = weak_from_this();
  // Interface, exported object and handler are all in place before resume, after which the
  // client's messages can arrive.
  newConnection->setExportedInterface(
      XPCInterface::interfaceWithProtocol<OVNOrvaneXPCInterfaceProtocol>());
  newConnection->setExportedObject(ExportedObject::of<OVNOrvaneXPCInterfaceProtocol>(
      std::make_shared<ClientSession>(weak, client, newConnection->effectiveUserIdentifier())));
  // A client that goes away takes its parked requests with it.
  newConnection->setInvalidationHandler([weak, client] {
    if (auto self = weak.lock()) self->clientDidEnd(client);
  });
  newConnection->resume();
  return true;
}

void OVNOrvaneXPCHandler::statusWithReply(StatusReply reply) {
  // Reads no table, so it answers on the calling thread and doesn't wait for the task queue.
  reply(std::string(kOVNXPCStatusVersion));
}

void OVNOrvaneXPCHandler::registerXPCListenerEndpoint(Endpoint listenerEndpoint,
                                                      Endpoint controlEndpoint,
                                                      std::optional<std::string> serviceName,
                                                      RegisterReply reply) {
  // A direct call has no client connection, so the broker's own effective user counts as the
  // registrant. Root names are thus open to it only when the broker itself runs as root.
  registerXPCListenerEndpointFromClient(std::move(listenerEndpoint), std::move(controlEndpoint),
                                        std::move(serviceName), std::move(reply), ::geteuid());
}

void OVNOrvaneXPCHandler::registerXPCListenerEndpointFromClient(
    Endpoint listenerEndpoint, Endpoint controlEndpoint, std::optional<std::string> serviceName,
    RegisterReply reply, uid_t uid) {
  // The block holds a strong reference, so the handler lives until the request has been dealt
  // with. It is mutable so that the captured endpoints and the reply can be moved on.
  taskQueue_->async([self = shared_from_this(), listenerEndpoint = std::move(listenerEndpoint),
                     controlEndpoint = std::move(controlEndpoint),
                     serviceName = std::move(serviceName), reply = std::move(reply),
                     uid]() mutable {
    self->_registerXPCListenerEndpoint(std::move(listenerEndpoint), std::move(controlEndpoint),
                                       std::move(serviceName), std::move(reply), uid);
  });
}

void OVNOrvaneXPCHandler::xpcListenerEndpointForService(std::optional<std::string> serviceName,
                                                        EndpointsReply reply) {
  // Client number 0 stands for a caller without a connection; the count of parked requests per
  // connection skips it.
  xpcListenerEndpointForServiceFromClient(std::move(serviceName), std::move(reply), 0);
}

void OVNOrvaneXPCHandler::xpcListenerEndpointForServiceFromClient(
    std::optional<std::string> serviceName, EndpointsReply reply, std::uint64_t client,
    std::optional<uid_t> uid) {
  taskQueue_->async([self = shared_from_this(), serviceName = std::move(serviceName),
                     reply = std::move(reply), client, uid]() mutable {
    self->_xpcListenerEndpointForService(std::move(serviceName), std::move(reply), client, uid);
  });
}

void OVNOrvaneXPCHandler::clientDidEnd(std::uint64_t client) {
  // This goes through the same queue as the look-ups, so requests queued before it are already
  // parked when the sweep runs. The reply blocks of the erased entries are dropped without being
  // called, since nobody is left to receive them.
  taskQueue_->async([self = shared_from_this(), client] {
    for (auto it = self->waitingList_.begin(); it != self->waitingList_.end();) {
      if (it->second.client == client) {
        OrvaneLogger::cbr().log(
            "Client of the waiting request for the service '%{public}@' is gone. Drop the request.",
            it->second.serviceName);
        it = self->waitingList_.erase(it);
      } else {
        ++it;
      }
    }
  });
}

// Makes the checks that need no contact with the service, then opens the control connection and
// sends a status call. Nothing enters listeners_ here; that happens in storeRegistration once the
// service has answered. Here the uid of the registrant is checked, there the uid of the process
// that serves the control channel, as the two may differ.
void OVNOrvaneXPCHandler::_registerXPCListenerEndpoint(Endpoint listenerEndpoint,
                                                       Endpoint controlEndpoint,
                                                       std::optional<std::string> serviceName,
                                                       RegisterReply reply, uid_t registrant) {
  taskQueue_->assertCurrent();
  auto& log = OrvaneLogger::cbr();
  if (!listenerEndpoint || !controlEndpoint || !serviceName) {
    reply(std::string("Arguments cannot be nil."));
    log.log(
        "One or more arguments are nil. listenerEndpoint: %{public}@, control listener endpoint: "
        "%{public}@, service name: %{public}@",
        describe(listenerEndpoint), describe(controlEndpoint), serviceName.value_or("(null)"));
    return;
  }
  if (!nameWithinBound(*serviceName)) {
    reply(std::string("The service name is too long."));
    return;
  }
  const std::string name = *serviceName;
  // A root service's name is registered by root alone: a signed program run by another user
  // (or driven by one) must not squat it before the service comes.
  if (registrant != 0 && isRootServiceName(name)) {
    log.error(
        "Refused to register '%{public}@' for uid %u: the name belongs to a service that runs as "
        "root.",
        name, static_cast<unsigned>(registrant));
    reply(std::string("Only root may register this service name."));
    return;
  }
  log.log("Registering XPC listener endpoints for '%{public}@'", name);
  // Only the control endpoint is connected to. The listener endpoint is just kept, to be handed to
  // clients that ask for the name.
  Entry entry{listenerEndpoint, controlEndpoint,
              XPCConnection::initWithListenerEndpoint(controlEndpoint)};
  auto connection = entry.connection;
  connection->setRemoteObjectInterface(
      XPCInterface::interfaceWithProtocol<OVNServiceStatusProtocol>());
  std::weak_ptr<OVNOrvaneXPCHandler> weak = weak_from_this();
  // The connection owns its handlers, so a strong reference to it inside them would be a cycle
  // that keeps it alive for good.
  std::weak_ptr<XPCConnection> weakConnection = connection;
  auto forget = [weak, weakConnection, name] {
    auto self = weak.lock();
    auto connection = weakConnection.lock();
    if (self && connection) self->forgetService(name, connection);
  };
  // An interruption counts as the end of the service just like an invalidation: the entry goes,
  // and the service has to register again.
  connection->setInterruptionHandler(forget);
  connection->setInvalidationHandler(forget);
  // One registration per name is checked at a time: a newer one replaces the one on its way,
  // whose connection ends now, so re-posts cannot pile up control connections.
  auto superseded = std::make_shared<std::atomic<bool>>(false);
  if (auto pending = pendingRegistrations_.find(name); pending != pendingRegistrations_.end()) {
    // The flag is set before the connection is ended, so the error handler that this may trigger
    // already sees it and reports a replacement, not a failed service. It is atomic because that
    // handler reads it outside the task queue. If A and then B register one name, A's flag turns
    // true and A is told that a newer registration took its place.
    pending->second.superseded->store(true);
    pending->second.connection->invalidateQuietly();
  }
  // Recorded before the status call goes out: the answer is accepted only if its own connection is
  // still found under the name.
  pendingRegistrations_[name] = PendingRegistration{connection, superseded};
  connection->resume();

  log.log("Check connection status to the service '%{public}@'", name);
  // The reply block goes to whichever path answers; the layer runs exactly one of them.
  auto shared = std::make_shared<RegisterReply>(std::move(reply));
  auto proxy = connection->remoteObjectProxyWithErrorHandler<OVNServiceStatusProtocol>(
      [weak, name, shared, weakConnection, superseded](const Error& error) {
        auto self = weak.lock();
        if (self) self->finishPendingRegistration(name, weakConnection.lock());
        if (superseded->load()) {
          (*shared)(std::string("A newer registration of the service replaced this one."));
          return;
        }
        OrvaneLogger::cbr().error("Service '%{public}@' is not available. Error: %{public}@", name,
                                  error.description());
        // Both this and the clean-up of the pending entry queue their work, because the error
        // handler doesn't run on the task queue and must not touch the tables itself.
        if (self) self->forgetService(name, nullptr);
        if (auto connection = weakConnection.lock()) connection->invalidateQuietly();
        (*shared)(error.description());
      });
  // The content of the status is ignored; that an answer came at all shows that the service is
  // reachable. The entry is copied into the block, which keeps its connection alive until then.
  proxy->statusWithReply([weak, name, shared, entry](std::optional<std::string>) mutable {
    auto self = weak.lock();
    if (!self) return;
    // Who serves the control channel, checked here (on the connection's thread), not on the
    // task queue.
    entry.identity = identityOf(*entry.connection);
    self->taskQueue_->async([self, name, shared, entry = std::move(entry)]() mutable {
      // Looked up again because a newer registration may have taken the place between the answer
      // and this block. The connections are compared, since the name alone would match the newer
      // entry as well.
      auto it = self->pendingRegistrations_.find(name);
      if (it == self->pendingRegistrations_.end() || it->second.connection != entry.connection) {
        // Replaced by a newer registration meanwhile.
        entry.connection->invalidateQuietly();
        (*shared)(std::string("A newer registration of the service replaced this one."));
        return;
      }
      // Taken out of the pending table in the same block that stores it, so no other block on the
      // queue sees the registration in both tables or in neither.
      self->pendingRegistrations_.erase(it);
      self->storeRegistration(name, std::move(entry), std::move(*shared));
    });
  });
}

// Last step of a registration, run when the service has answered. It either refuses, ending the
// new connection and leaving the table as it was, or replaces the entry, serves the parked
// look-ups, answers the registrant and announces the name, in that order.
void OVNOrvaneXPCHandler::storeRegistration(const std::string& serviceName, Entry entry,
                                            RegisterReply reply) {
  taskQueue_->assertCurrent();
  auto& log = OrvaneLogger::cbr();
  log.log("Service '%{public}@' (pid: %d) is available.", serviceName,
          static_cast<int>(entry.connection->processIdentifier()));
  // And the process behind a root service's control channel runs as root too.
  if (isRootServiceName(serviceName) && entry.connection->effectiveUserIdentifier() != 0) {
    log.error(
        "Refused to register '%{public}@' for pid %d: the name belongs to a service that runs as "
        "root, and its control channel is served by uid %u.",
        serviceName, static_cast<int>(entry.connection->processIdentifier()),
        static_cast<unsigned>(entry.connection->effectiveUserIdentifier()));
    entry.connection->invalidateQuietly();
    reply(std::string("Only root may register this service name."));
    return;
  }
  if (auto old = listeners_.find(serviceName); old != listeners_.end()) {
    log.log("Found existing service name '%{public}@'.", serviceName);
    // A name held by a live service (its control connection is open: the entry is forgotten as
    // soon as that connection ends) goes only to the same signed program.
    const auto& holder = old->second;
    // Refuses when the holder is another connection, still valid, and the two identities are not
    // both known and equal. A restarted copy of the same program may therefore take over, an
    // unknown identity on either side is refused while the holder lives, and a holder whose
    // connection is no longer valid blocks nobody.
    if (holder.connection && holder.connection != entry.connection &&
        holder.connection->isValid() &&
        !(holder.identity && entry.identity && *holder.identity == *entry.identity)) {
      log.error(
          "Refused to register '%{public}@' for pid %d: the name is held by the live service of "
          "pid %d, another program.",
          serviceName, static_cast<int>(entry.connection->processIdentifier()),
          static_cast<int>(holder.connection->processIdentifier()));
      entry.connection->invalidateQuietly();
      reply(std::string("The service name is registered by another program."));
      return;
    }
    // The replaced registration's connection ends now; its forget handler no longer matches.
    const auto& previous = old->second.connection;
    if (previous && previous != entry.connection) previous->invalidateQuietly();
  }
  listeners_[serviceName] = entry;
  logRegisteredServices();

  // The keys are copied first because the loop erases from waitingList_. Each one is looked up
  // again, so an entry that has disappeared meanwhile is simply skipped.
  std::vector<std::string> keys;
  for (const auto& [key, waiting] : waitingList_) keys.push_back(key);
  for (const auto& key : keys) {
    auto it = waitingList_.find(key);
    if (it == waitingList_.end() || it->second.serviceName != serviceName) continue;
    log.log("Found waiting block for the service '%{public}@'. Send listener endpoints.",
            serviceName);
    // Moved out and erased before the reply is called, so one request cannot be answered twice.
    auto waiting = std::move(it->second);
    waitingList_.erase(it);
    waiting.reply(entry.listener, entry.control, std::nullopt);
  }
  reply(std::nullopt);
  log.log("Send a registered xpc name notification for the service name '%{public}@'", serviceName);
  // Sent last, when the table already holds the entry, so a client that asks for the name on
  // seeing the notification gets the endpoints at once.
  sendNotificationToRegisteredXPCName(serviceName);
}

// Gives the signing identifier and team of the process at the other end, found by its audit token.
// A failed signature check, a failed look-up or a missing field gives no identity, which
// storeRegistration never counts as equal to another. Version and path are not part of it, so an
// updated copy of a program still matches.
std::optional<OVNOrvaneXPCHandler::Identity> OVNOrvaneXPCHandler::identityOf(
    const XPCConnection& connection) {
  if (!OVNCodeSignValidator::isOrvaneSignTypeForConnection(&connection)) return std::nullopt;
  std::shared_ptr<platform::codesign::Code> code;
  platform::codesign::SigningInformation info;
  if (platform::codesign::Code::copyGuestWithAuditToken(connection.auditToken(), &code) !=
          platform::codesign::kStatusSuccess ||
      platform::codesign::copySigningInformation(*code, platform::codesign::kSigningInformation,
                                                 &info) != platform::codesign::kStatusSuccess ||
      !info.identifier || !info.teamIdentifier) {
    return std::nullopt;
  }
  return Identity{*info.identifier, *info.teamIdentifier};
}

// Removes the pending entry only if it still belongs to this connection. A registration that was
// replaced reports its end late, and must leave the newer entry under the same name alone.
void OVNOrvaneXPCHandler::finishPendingRegistration(
    const std::string& serviceName, const std::shared_ptr<XPCConnection>& connection) {
  taskQueue_->async([self = shared_from_this(), serviceName, connection] {
    auto it = self->pendingRegistrations_.find(serviceName);
    if (it != self->pendingRegistrations_.end() && it->second.connection == connection)
      self->pendingRegistrations_.erase(it);
  });
}

std::size_t OVNOrvaneXPCHandler::controlConnectionCount() const {
  // Counts registered and pending connections together. A registered service whose renewal is on
  // its way counts twice: two services and one renewal give 3.
  return taskQueue_->sync([this] { return listeners_.size() + pendingRegistrations_.size(); });
}

// The handlers of a connection pass that connection, so the late end of a replaced one doesn't
// remove its successor. A null connection matches whatever entry holds the name.
void OVNOrvaneXPCHandler::forgetService(const std::string& serviceName,
                                        const std::shared_ptr<XPCConnection>& connection) {
  taskQueue_->async([self = shared_from_this(), serviceName, connection] {
    auto it = self->listeners_.find(serviceName);
    if (it == self->listeners_.end()) return;
    if (connection && it->second.connection != connection) return;  // a newer registration
    OrvaneLogger::cbr().error("Service '%{public}@' is interrupted or invalidated.", serviceName);
    auto old = it->second.connection;
    // Erased before the connection is ended, so a further call for the same connection finds
    // nothing to do.
    self->listeners_.erase(it);
    if (old) old->invalidateQuietly();
    self->logRegisteredServices();
  });
}

// Answers at once when the name is registered. Otherwise the reply block is parked until
// storeRegistration calls it or clientDidEnd drops it. Refusals are answered immediately with two
// null endpoints and a text.
void OVNOrvaneXPCHandler::_xpcListenerEndpointForService(std::optional<std::string> serviceName,
                                                         EndpointsReply reply, std::uint64_t client,
                                                         std::optional<uid_t> uid) {
  taskQueue_->assertCurrent();
  auto& log = OrvaneLogger::cbr();
  if (!serviceName) {
    log.error("Requested service name is nil.");
    reply(nullptr, nullptr, std::string("Service Name cannot be nil."));
    return;
  }
  if (!nameWithinBound(*serviceName)) {
    reply(nullptr, nullptr, std::string("The service name is too long."));
    return;
  }
  const std::string& name = *serviceName;
  if (auto it = listeners_.find(name); it != listeners_.end()) {
    log.log("Requested service name '%{public}@' is found.", name);
    reply(it->second.listener, it->second.control, std::nullopt);
  } else {
    // A client's parked look-ups are bounded, per connection and per user.
    std::size_t ofClient = 0, ofUser = 0;
    // Counts what is parked already, before this request is added. With a limit of n, the request
    // that finds n-1 waiting is taken and the one that finds n is refused. The count per user
    // spans all connections of that user, so opening more connections doesn't raise it; without a
    // uid that count stays 0.
    for (const auto& [key, waiting] : waitingList_) {
      if (client != 0 && waiting.client == client) ++ofClient;
      if (uid && waiting.uid == uid) ++ofUser;
    }
    if (ofClient >= kMaximumParkedPerConnection || ofUser >= kMaximumParkedPerUser) {
      log.error(
          "Refused to park a request for the service '%{public}@': %lu requests of its client and "
          "%lu of its user (uid %u) wait already.",
          name, static_cast<unsigned long>(ofClient), static_cast<unsigned long>(ofUser),
          static_cast<unsigned>(uid.value_or(0)));
      reply(nullptr, nullptr, std::string("Too many requests wait for services."));
      return;
    }
    log.log("Requested service name '%{public}@' is not found. Waiting for registration.", name);
    // The UUID lets several requests wait for the same name side by side. The name is stored in
    // the entry as well, so it never has to be cut out of the key again.
    const std::string key = name + "." + platform::foundation::UUID().UUIDString();
    waitingList_[key] = Waiting{name, std::move(reply), client, uid};
    log.log("Send a registration request notification for the service name '%{public}@'", name);
    // Sent for each look-up that is parked, even if others already wait for the name. The
    // registration it prompts is handled on this same queue after the current block, so it finds
    // the request in the waiting list.
    sendNotificationToRegisterForName(name);
  }
  logRegisteredServices();
}

// The notification carries only the name, never the endpoints; whoever wants those has to ask the
// broker over a checked connection.
void OVNOrvaneXPCHandler::sendNotificationToRegisteredXPCName(const std::string& serviceName) {
  OVNDistributedNotificationCenter::postNotificationName(
      kOVNXPCRegisteredNotification,
      OVNDistributedNotificationCenter::UserInfo{{kOVNXPCRegisteredNameKey, Value(serviceName)}});
}

void OVNOrvaneXPCHandler::sendNotificationToRegisterForName(const std::string& serviceName) {
  OVNDistributedNotificationCenter::postNotificationName(
      kOVNXPCRegistrationRequestNotification,
      OVNDistributedNotificationCenter::UserInfo{{kOVNXPCRequestNameKey, Value(serviceName)}});
}

// Reads the table without a hop of its own, so it must be called from a block on the task queue,
// as its callers here do.
void OVNOrvaneXPCHandler::logRegisteredServices() const {
  Value::Array names;
  for (const auto& [name, entry] : listeners_) names.emplace_back(name);
  OrvaneLogger::cbr().log("Current registered service(s): (Count: %lu) %{public}@",
                          static_cast<unsigned long>(listeners_.size()),
                          Value(names).description());
}

// Returns a copy taken on the task queue, so the caller can keep it while registrations go on; it
// may be out of date by the time it is used.
std::vector<std::string> OVNOrvaneXPCHandler::registeredServiceNames() const {
  return taskQueue_->sync([this] {
    std::vector<std::string> names;
    for (const auto& [name, entry] : listeners_) names.push_back(name);
    return names;
  });
}

// Counts requests, not names: three clients waiting for one service give 3.
std::size_t OVNOrvaneXPCHandler::waitingRequestCount() const {
  return taskQueue_->sync([this] { return waitingList_.size(); });
}
