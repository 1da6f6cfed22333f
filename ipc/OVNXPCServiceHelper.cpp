/*
 * Keeps a table of listeners, two entries per service (its name and the name with ".control"), and
 * works to keep their endpoints known to the broker daemon. A start fills both entries, posts the
 * endpoints and begins to observe the daemon's notifications. A failed post is retried after a
 * delay; a daemon start or a registration request clears the registered mark and posts again.
 * Peers come in through the listener delegate, which finds the service by its listener. While the
 * helper lives, the table is used on the serial task queue, so public calls, broker replies and
 * notifications hop there first; the pending request names have their own mutex.
 */
#include "ipc/OVNXPCServiceHelper.h"

#include <utility>

#include "foundation/NSProcessInfo+Orvane.h"
#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/OVNXPCConstants.h"
#include "ipc/Timing.h"
#include "trust/OVNCodeSignValidator.h"

using platform::xpc::ExportedObject;
using platform::xpc::XPCConnection;
using platform::xpc::XPCInterface;
using platform::xpc::XPCListener;
using platform::xpc::XPCListenerEndpoint;

namespace {

// What control connections export: the helper's own answer, without the connections holding the
// helper (which holds their listeners).
class ControlChannel final : public OVNServiceStatusProtocol {
 public:
  explicit ControlChannel(std::weak_ptr<OVNXPCServiceHelper> helper) : helper_(std::move(helper)) {}
  void statusWithReply(platform::xpc::Reply<std::optional<std::string>> reply) override {
    // The lock keeps the helper alive for the length of the answer. Both branches give the same
    // text, so a peer still gets its reply when the helper is already gone.
    if (auto helper = helper_.lock()) {
      helper->statusWithReply(std::move(reply));
    } else {
      reply(std::string(kOVNXPCStatusVersion));
    }
  }

 private:
  std::weak_ptr<OVNXPCServiceHelper> helper_;
};

}  // namespace

std::shared_ptr<OVNXPCServiceHelper> OVNXPCServiceHelper::sharedHelper() {
  // The shared pointer is allocated and not freed, so the helper is not destroyed at process exit
  // and late callbacks still find it. The static's initialisation is thread-safe, so concurrent
  // first callers get the same helper.
  static const std::shared_ptr<OVNXPCServiceHelper>& helper =
      *new std::shared_ptr<OVNXPCServiceHelper>(create());
  return helper;
}

std::shared_ptr<OVNXPCServiceHelper> OVNXPCServiceHelper::create() {
  // The helper must be owned by a shared_ptr, because its methods call shared_from_this() and
  // weak_from_this(). make_shared needs a public constructor; the private Key type is what outside
  // code cannot name.
  return std::make_shared<OVNXPCServiceHelper>(Key{});
}

OVNXPCServiceHelper::OVNXPCServiceHelper(Key)
    : taskQueue_(
          platform::dispatch::Queue::serial("com.orvane.xpc.broker.servicehelper.taskqueue")) {
  OVNQueueMonitor::monitorDispatchQueue(taskQueue_);
}

// Uses the members without the task queue: blocks queued by start and stop hold the helper
// strongly, so none of them can still be waiting here, and the weak ones no longer lock. A sync
// would be risky, as the last reference may be dropped on the task queue itself.
OVNXPCServiceHelper::~OVNXPCServiceHelper() {
  // Only a helper made for a test goes away; it leaves nothing listening or observing.
  for (auto& [name, entry] : listeners_) {
    if (entry.listener) entry.listener->invalidate();
  }
  if (notificationObserverRegistered_) OVNDistributedNotificationCenter::removeObserver(this);
}

std::string OVNXPCServiceHelper::controlEntryName(const std::string& serviceName) {
  return serviceName + ".control";
}

bool OVNXPCServiceHelper::notificationObserverRegistered() const {
  // The queue is serial, so this waits for work queued earlier: called right after startService(),
  // it already sees the outcome of that start.
  return taskQueue_->sync([this] { return notificationObserverRegistered_; });
}

void OVNXPCServiceHelper::startService(const std::string& serviceName, ExportedObject handlerObject,
                                       std::shared_ptr<const XPCInterface> protocol) {
  // connectionHandler stays empty here, and that is how shouldAcceptNewConnection() knows to
  // export the handler object instead of calling a handler.
  Entry entry;
  entry.interface = std::move(protocol);
  entry.handler = std::move(handlerObject);
  taskQueue_->async([self = shared_from_this(), serviceName, entry = std::move(entry)]() mutable {
    self->startServiceOnQueue(serviceName, std::move(entry));
    OrvaneLogger::xpc().log("Start service '%{public}@'", serviceName);
  });
}

void OVNXPCServiceHelper::startServiceWithConnectionHandler(const std::string& serviceName,
                                                            ConnectionHandler handler) {
  Entry entry;
  entry.connectionHandler = std::move(handler);
  // The strong reference keeps the helper alive until the start has run, even if the caller drops
  // its own at once.
  taskQueue_->async([self = shared_from_this(), serviceName, entry = std::move(entry)]() mutable {
    self->startServiceOnQueue(serviceName, std::move(entry));
    OrvaneLogger::xpc().log("Start service '%{public}@' with connection handler", serviceName);
  });
}

void OVNXPCServiceHelper::startServiceOnQueue(const std::string& serviceName, Entry entry) {
  // The control channel has to exist first, because postEndpointForService() below sends its
  // endpoint along with the service's own.
  startControlChannelForService(serviceName);
  entry.listener = XPCListener::anonymousListener();
  entry.listener->setDelegate(shared_from_this());
  auto listener = entry.listener;
  if (auto old = listeners_.find(serviceName); old != listeners_.end() && old->second.listener) {
    // The replaced listener would otherwise stay open with no entry to accept its peers.
    old->second.listener->invalidate();
  }
  // The entry goes into the table before the listener resumes: shouldAcceptNewConnection() looks
  // the listener up there and refuses a peer whose listener it cannot find.
  listeners_[serviceName] = std::move(entry);
  listener->resume();
  postEndpointForService(serviceName);
  addNotificationObservers();
}

void OVNXPCServiceHelper::stopService(const std::string& serviceName) {
  taskQueue_->async([self = shared_from_this(), serviceName] {
    self->stopControlChannelForService(serviceName);
    // The isControl test keeps a control channel from being closed as if it were a service:
    // stopping "a.control" looks for the control entry "a.control.control", then finds "a.control"
    // marked as control and leaves it.
    if (auto it = self->listeners_.find(serviceName);
        it != self->listeners_.end() && it->second.listener && !it->second.isControl) {
      it->second.listener->invalidate();
      self->listeners_.erase(it);
    }
    // Comes after both removals, since the observers go only when the table is empty.
    self->removeNotificationObservers();
    OrvaneLogger::xpc().log("Stop service '%{public}@'", serviceName);
  });
}

void OVNXPCServiceHelper::startControlChannelForService(const std::string& serviceName) {
  Entry entry;
  entry.listener = XPCListener::anonymousListener();
  entry.listener->setDelegate(shared_from_this());
  entry.interface = XPCInterface::interfaceWithProtocol<OVNServiceStatusProtocol>();
  // The exported object gets a weak reference; a strong one would form a cycle from helper to
  // table entry to handler and back, and the helper would never be destroyed.
  entry.handler = ExportedObject::of<OVNServiceStatusProtocol>(
      std::make_shared<ControlChannel>(weak_from_this()));
  entry.isControl = true;
  auto listener = entry.listener;
  const std::string name = controlEntryName(serviceName);
  // Starting a service again replaces its control channel too, so the old listener is closed
  // before its entry is overwritten.
  if (auto old = listeners_.find(name); old != listeners_.end() && old->second.listener) {
    old->second.listener->invalidate();
  }
  listeners_[name] = std::move(entry);
  listener->resume();
  OrvaneLogger::xpc().log("Start control channel for service '%{public}@'", serviceName);
}

void OVNXPCServiceHelper::stopControlChannelForService(const std::string& serviceName) {
  const std::string name = controlEntryName(serviceName);
  if (auto it = listeners_.find(name);
      it != listeners_.end() && it->second.listener && it->second.isControl) {
    it->second.listener->invalidate();
    listeners_.erase(it);
  }
  OrvaneLogger::xpc().log("Stop control channel for service '%{public}@'", serviceName);
}

std::shared_ptr<XPCListenerEndpoint> OVNXPCServiceHelper::controlListenerEndpointForService(
    const std::string& serviceName) {
  const std::string name = controlEntryName(serviceName);
  auto it = listeners_.find(name);
  // A service that was itself named with the ".control" suffix can sit under this key, so the mark
  // is checked and not just the name.
  if (it == listeners_.end() || !it->second.isControl || !it->second.listener) {
    OrvaneLogger::xpc().error("Cannot find a control listener '%{public}@'", name);
    return nullptr;
  }
  return it->second.listener->endpoint();
}

void OVNXPCServiceHelper::postEndpointForService(const std::string& serviceName) {
  // Each post, first or repeated, passes these checks in this order. A missing entry ends the
  // retries of a stopped service, and a registered one needs no post, so a caller that wants a
  // fresh post must clear registered first.
  auto it = listeners_.find(serviceName);
  if (it == listeners_.end() || it->second.isControl) {
    OrvaneLogger::xpc().log("Service '%{public}@' is stopped. Stop posting listener endpoint.",
                            serviceName);
    return;
  }
  if (it->second.registered) {
    OrvaneLogger::xpc().log("Service '%{public}@' is already registered.", serviceName);
    return;
  }
  if (it->second.posting) {
    // Coalesced: one more post follows the one on its way, however many were asked for.
    it->second.repostWanted = true;
    return;
  }
  it->second.posting = true;
  ++postsStarted_;
  auto endpoint = it->second.listener ? it->second.listener->endpoint() : nullptr;
  auto control = controlListenerEndpointForService(serviceName);
  // The reply and the retry hold the helper weakly, so a broker that is slow or absent does not
  // keep it alive.
  std::weak_ptr<OVNXPCServiceHelper> weak = weak_from_this();
  broker_.postListenerEndpoint(
      endpoint, control, serviceName, [weak, serviceName](std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) return;
        if (!error) {
          // The reply makes no assumption about the thread it runs on: the entry's marks are
          // changed only after a hop to the task queue.
          self->taskQueue_->async([weak, serviceName] {
            auto self = weak.lock();
            if (!self) return;
            OrvaneLogger::xpc().log(
                "Successfully post listener endpoint for the service '%{public}@'", serviceName);
            self->postFinished(serviceName, true);
          });
          return;
        }
        OrvaneLogger::xpc().error(
            "Failed to post listener endpoint for the service '%{public}@'. Error: %{public}@",
            serviceName, *error);
        self->taskQueue_->async([weak, serviceName] {
          auto self = weak.lock();
          if (!self) return;
          self->postFinished(serviceName, false);
          // The retry holds the helper weakly; a stopped service ends it at its first step.
          self->taskQueue_->after(ipc::timing().serviceRetryDelay, [weak, serviceName] {
            if (auto self = weak.lock()) self->postEndpointForService(serviceName);
          });
        });
      });
}

void OVNXPCServiceHelper::postFinished(const std::string& serviceName, bool success) {
  auto it = listeners_.find(serviceName);
  // The service may have been stopped while the post was on its way; then there is nothing to
  // record.
  if (it == listeners_.end() || it->second.isControl) return;
  Entry& entry = it->second;
  // Must be cleared before the repost below, or postEndpointForService() would take the finished
  // post for one still running and only set repostWanted again.
  entry.posting = false;
  if (success) entry.registered = true;
  // Three requests during one post leave a single mark, so success leads to one further post, two
  // in all. After a failure the mark is just dropped, because the delayed retry posts anyway.
  if (entry.repostWanted) {
    entry.repostWanted = false;
    if (success) {
      // Asked for again while the post was on its way: the broker wants it once more.
      entry.registered = false;
      postEndpointForService(serviceName);
    }
  }
}

void OVNXPCServiceHelper::noteServiceUpdateRequest(const std::optional<std::string>& name) {
  if (!name) return;
  // Bounded whatever a flood of forged requests names.
  constexpr std::size_t kMaximumPendingNames = 256;
  {
    std::lock_guard lock(pendingMutex_);
    // With 256 names waiting, the next request adds none and sets pendingAll_ instead, even if its
    // name is already in the set. Memory stays bounded and no request is lost, at the price of
    // posting every service again.
    if (pendingRequests_.size() < kMaximumPendingNames) {
      pendingRequests_.insert(*name);
    } else {
      pendingAll_ = true;
    }
    // One queued pass takes whatever has gathered by the time it runs, so a thousand requests
    // before it still queue one block.
    if (drainScheduled_) return;
    drainScheduled_ = true;
  }
  std::weak_ptr<OVNXPCServiceHelper> weak = weak_from_this();
  taskQueue_->async([weak] {
    if (auto self = weak.lock()) self->handlePendingServiceUpdateRequests();
  });
}

void OVNXPCServiceHelper::handlePendingServiceUpdateRequests() {
  std::set<std::string> names;
  bool all;
  {
    // The names are taken and drainScheduled_ is cleared under one lock: a request that comes
    // later finds the flag down and schedules its own pass, so none is left behind. The posting
    // itself runs without the mutex and does not hold up the observer.
    std::lock_guard lock(pendingMutex_);
    names.swap(pendingRequests_);
    all = pendingAll_;
    pendingAll_ = false;
    drainScheduled_ = false;
  }
  if (all) {
    for (const auto& [name, entry] : listeners_) {
      if (!entry.isControl) names.insert(name);
    }
  }
  for (const auto& name : names) handleServiceUpdateRequest(name);
}

void OVNXPCServiceHelper::addNotificationObservers() {
  // Runs at each service start; the flag keeps one pair of observers for the whole helper,
  // whatever the number of services.
  if (notificationObserverRegistered_) return;
  std::weak_ptr<OVNXPCServiceHelper> weak = weak_from_this();
  OVNDistributedNotificationCenter::addObserver(
      this,
      [weak](const OVNDistributedNotificationCenter::Notification& notification) {
        auto name =
            OVNDistributedNotificationCenter::userInfoString(notification, kOVNXPCRequestNameKey);
        // Anyone may post this: requests are coalesced, so a flood costs one pass.
        if (auto self = weak.lock()) self->noteServiceUpdateRequest(name);
      },
      kOVNXPCRegistrationRequestNotification);
  OVNDistributedNotificationCenter::addObserver(
      this,
      [weak](const OVNDistributedNotificationCenter::Notification&) {
        if (auto self = weak.lock()) {
          self->taskQueue_->async([weak] {
            if (auto self = weak.lock()) self->handleServiceManagerStarted();
          });
        }
      },
      kOVNXPCBrokerServerDidStartNotification);
  notificationObserverRegistered_ = true;
  OrvaneLogger::xpc().log("Added notification observer.");
}

void OVNXPCServiceHelper::removeNotificationObservers() {
  // Runs after each stop. With services "a" and "b" the table has four entries; stopping "a"
  // leaves two and the observers stay, stopping "b" empties it and they go.
  if (!listeners_.empty()) return;
  OVNDistributedNotificationCenter::removeObserver(this);
  notificationObserverRegistered_ = false;
  OrvaneLogger::xpc().log("Removed notification observer since there are no more listeners.");
}

void OVNXPCServiceHelper::handleServiceManagerStarted() {
  OrvaneLogger::xpc().log(
      "Received Service Manager started notification. Re-register all listener endpoints.");
  std::vector<std::string> services;
  for (auto& [name, entry] : listeners_) {
    if (entry.isControl) continue;
    // A newly started daemon is treated as knowing no endpoint. Without this reset
    // postEndpointForService() would return at the registered check. A service with a post still
    // on its way gets one more after it succeeds.
    entry.registered = false;
    services.push_back(name);
  }
  for (const auto& name : services) postEndpointForService(name);
}

void OVNXPCServiceHelper::handleServiceUpdateRequest(
    const std::optional<std::string>& requestName) {
  if (!requestName) return;
  auto it = listeners_.find(*requestName);
  // Requests are broadcast and may name services of other processes, so unknown names are ignored
  // without a log entry. Control entries are not posted on their own; their endpoint travels with
  // their service's.
  if (it == listeners_.end() || !it->second.listener || it->second.isControl) return;
  OrvaneLogger::xpc().log("Received service update request for '%{public}@'", *requestName);
  it->second.registered = false;
  postEndpointForService(*requestName);
}

void OVNXPCServiceHelper::statusWithReply(platform::xpc::Reply<std::optional<std::string>> reply) {
  // Touches no state of the helper, so it can answer on any thread without the task queue.
  reply(std::string(kOVNXPCStatusVersion));
}

bool OVNXPCServiceHelper::shouldAcceptNewConnection(
    const std::shared_ptr<XPCListener>& listener,
    const std::shared_ptr<XPCConnection>& newConnection) {
  // Only the name is taken out of the queue, not a reference to the entry, which a stop or restart
  // could remove while the checks below run.
  auto entryName = taskQueue_->sync([&]() -> std::optional<std::string> {
    for (auto& [name, e] : listeners_) {
      if (e.listener == listener) return name;
    }
    return std::nullopt;
  });
  if (!entryName) return false;

  const pid_t pid = newConnection->processIdentifier();
  // Serves the log only: a failed lookup returns from the callback, not from this method, and the
  // peer goes on to the signature checks.
  NSProcessInfo::processInfoForPid(
      static_cast<std::uint64_t>(pid),
      [&](std::int32_t, std::uint32_t uid, std::uint32_t, std::optional<std::string>,
          std::optional<platform::foundation::Date>, std::optional<std::string> error) {
        if (error) {
          OrvaneLogger::xpc().error("Error to get process information for pid: %d", pid);
          return;
        }
        OrvaneLogger::xpc().log(
            "Received a new connection from pid: %d, username: %{public}@, for service: "
            "'%{public}@'",
            pid, NSProcessInfo::posixNameForUid(uid).value_or(std::to_string(uid)), *entryName);
      });

  // The peer checks run outside the task queue: a slow check holds up no other peer and no
  // work of the helper.
  if (!OVNCodeSignValidator::isOrvaneSignTypeForConnection(newConnection.get())) {
    OrvaneLogger::xpc().error("Invalid codesign detected for pid '%d', drop the xpc connection.",
                              pid);
    return false;
  }
  if (!OVNCodeSignValidator::areHardenRuntimeEntitlementsValid(newConnection.get())) return false;

  // The listener is looked up a second time because the service may have been stopped or replaced
  // during the checks. A replaced service has a new listener under the same name, so comparing
  // listeners, not names, refuses a peer of the old one.
  return taskQueue_->sync([&]() -> bool {
    Entry* entry = nullptr;
    for (auto& [name, e] : listeners_) {
      if (e.listener == listener) {
        entry = &e;
        break;
      }
    }
    if (!entry) return false;
    if (entry->connectionHandler) {
      OrvaneLogger::xpc().debug("Found a connection handler for service '%{public}@'", *entryName);
      // The handler runs on the task queue, so a slow one delays the helper's other work. It has
      // to resume the connection itself; its result is passed on unchanged.
      return entry->connectionHandler(newConnection);
    }
    OrvaneLogger::xpc().debug("Found a handler object for service '%{public}@'", *entryName);
    // Interface and object are set before the connection resumes, so the peer's first message
    // already finds them.
    newConnection->setExportedInterface(entry->interface);
    newConnection->setExportedObject(entry->handler);
    newConnection->resume();
    return true;
  });
}
