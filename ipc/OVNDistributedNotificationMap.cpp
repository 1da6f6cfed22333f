/*
 * Keeps two records on one serial queue: the map pushed by the updater, and the names this
 * process's own subscriber services asked for. Registrations go into the local record and are
 * reported to the updater, which answers by pushing a new map to this object's service. Sending
 * looks a name up in the pushed map and calls each service listed there, connecting on first use.
 * The object must be owned by a shared_ptr and started before use, because queued work holds it by
 * shared or weak pointer and the first waits are armed by start.
 */
#include "ipc/OVNDistributedNotificationMap.h"

#include <chrono>
#include <mutex>

#include "foundation/OVNDispatchExtensions.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/OVNDistributedNotificationMapUpdaterXPCProtocol.h"
#include "ipc/OVNDistributedNotificationXPCProtocol.h"
#include "ipc/Timing.h"
#include "platform/dispatch/Time.h"
#include "platform/foundation/UUID.h"

using platform::dispatch::Group;
using platform::dispatch::Queue;
using platform::foundation::Data;
using platform::foundation::Value;

namespace {

// Works for the vector a caller passes as well as for the set kept in the subscriptions. From a
// set the array comes out sorted and without duplicates.
template <class Names>
Value namesValue(const Names& names) {
  Value::Array array;
  for (const auto& n : names) array.emplace_back(n);
  return Value(std::move(array));
}

std::string describeSubscriptions(
    const std::map<std::string, std::set<std::string>>& subscriptions) {
  Value::Dictionary d;
  for (const auto& [xpcName, names] : subscriptions) d.set(xpcName, namesValue(names));
  return Value(std::move(d)).description();
}

// Flattens the map to the distinct services in it: {a: [S1, S2], b: [S2]} gives {S1, S2}, and a
// map not yet received gives the empty set. Comparing two such sets shows which services dropped
// out of an update.
std::set<std::string> subscriberNames(
    const std::optional<OVNDistributedNotificationMap::Map>& map) {
  std::set<std::string> all;
  if (!map) return all;
  for (const auto& [_, xpcNames] : *map) all.insert(xpcNames.begin(), xpcNames.end());
  return all;
}

// The deadline counts from the moment of this call, so compute it right at the wait.
platform::dispatch::Time after(std::chrono::nanoseconds delay) {
  return platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW, delay);
}

}  // namespace

// make_shared needs a public constructor, and the private Key argument marks that constructor as
// reserved for this function. The shared ownership made here is what shared_from_this and
// weak_from_this rely on later.
std::shared_ptr<OVNDistributedNotificationMap> OVNDistributedNotificationMap::create(
    std::shared_ptr<OVNXPCServiceHelper> serviceHelper) {
  return std::make_shared<OVNDistributedNotificationMap>(Key{}, std::move(serviceHelper));
}

// The UUID suffix gives each map its own service name, so maps in different processes do not
// compete for one name and the updater can address each separately.
OVNDistributedNotificationMap::OVNDistributedNotificationMap(
    Key, std::shared_ptr<OVNXPCServiceHelper> serviceHelper)
    : serviceName_(std::string("com.orvane.OVNDistributedNotificationMap") + "_" +
                   platform::foundation::UUID().UUIDString()),
      serviceHelper_(std::move(serviceHelper)),
      taskQueue_(Queue::serial("com.orvane.distributedNotificationMap.taskQueue")),
      clientHelper_(std::make_shared<OVNXPCClientHelper>()),
      waitForFirstMapUpdate_(std::make_shared<Group>()),
      waitForFirstConnection_(std::make_shared<Group>()) {}

// Balances the two enters of start for a map that goes away before its first update or connection.
OVNDistributedNotificationMap::~OVNDistributedNotificationMap() {
  dispatch_group_safe_leave(waitForFirstMapUpdate_);
  dispatch_group_safe_leave(waitForFirstConnection_);
}

// Both groups are entered before the service and the connection start. An update or connection
// arriving at once then finds its group already entered, and its leave is not lost.
void OVNDistributedNotificationMap::start() {
  dispatch_group_safe_enter(waitForFirstMapUpdate_);
  dispatch_group_safe_enter(waitForFirstConnection_);
  OrvaneLogger::xpc().log("Start map updating listening service '%{public}@'.", serviceName_);
  serviceHelper_->startService<OVNDistributedNotificationMapUpdateXPCProtocol>(serviceName_,
                                                                               shared_from_this());
  // The helper belongs to this object, so a strong capture in a handler it stores would form a
  // cycle and keep the map alive. After destruction the handler finds nothing to lock and does
  // nothing.
  std::weak_ptr<OVNDistributedNotificationMap> weak = weak_from_this();
  clientHelper_->connectService(kOVNDistributedNotificationMapUpdaterServiceName,
                                platform::xpc::XPCInterface::interfaceWithProtocol<
                                    OVNDistributedNotificationMapUpdaterXPCProtocol>(),
                                [weak](OVNXPCClientHelper::Proxy proxy) {
                                  if (auto self = weak.lock())
                                    self->handleMapUpdaterConnectionStatus(proxy != nullptr);
                                });
}

// Gives null when the helper has no proxy or its proxy is not of the updater's protocol, so
// callers test the result before use.
std::shared_ptr<OVNDistributedNotificationMapUpdaterXPCProtocol>
OVNDistributedNotificationMap::mapUpdaterWithErrorHandler(
    OVNXPCClientHelper::ErrorHandler handler) {
  return std::dynamic_pointer_cast<OVNDistributedNotificationMapUpdaterXPCProtocol>(
      clientHelper_->remoteObjectProxyForService(kOVNDistributedNotificationMapUpdaterServiceName,
                                                 std::move(handler)));
}

// Runs for each status the helper passes on. A loss is only logged: the subscriptions stay as they
// are, and the next successful connection reports them all again.
void OVNDistributedNotificationMap::handleMapUpdaterConnectionStatus(bool connected) {
  if (!connected) {
    OrvaneLogger::xpc().error("Connection to map updater is lost.");
    return;
  }
  // Copied so that the handlers below, which may run later, depend on the text and not on this
  // object.
  const std::string name = serviceName_;
  auto updater = mapUpdaterWithErrorHandler([name](const std::string& error) {
    OrvaneLogger::xpc().error(
        "Failed to register map updating listener service '%{public}@'. Error: %{public}@", name,
        error);
  });
  if (updater) {
    updater->registerXPCNameForReceivingMapUpdate(name, [name] {
      OrvaneLogger::xpc().log("Successfully registered map updating listener service '%{public}@'.",
                              name);
    });
  }
  std::weak_ptr<OVNDistributedNotificationMap> weak = weak_from_this();
  // The report is queued before the wait below is released. A registration blocked on that wait
  // therefore gets onto the serial queue behind the full report, and its own report comes after
  // it.
  taskQueue_->async([weak] {
    if (auto self = weak.lock()) self->reportToMapUpdaterAllRegisteredNotificationNames();
  });
  dispatch_group_safe_leave(waitForFirstConnection_);
}

void OVNDistributedNotificationMap::reportToMapUpdaterAllRegisteredNotificationNames() {
  OrvaneLogger::xpc().log(
      "Report all existing notification names for registered xpc names. Subscriptions: %{public}@",
      describeSubscriptions(subscriptions_));
  // Sends one report per subscriber service, because the updater's call takes a single callback
  // name.
  for (const auto& [xpcName, names] : subscriptions_)
    reportToMapUpdaterNotificationNames(names, xpcName);
}

void OVNDistributedNotificationMap::reportToMapUpdaterNotificationNames(
    const std::set<std::string>& names, const std::string& callbackXPCName) {
  const std::string described = namesValue(names).description();
  OrvaneLogger::xpc().log(
      "Report to map updater for registration request. (notification names: %{public}@, "
      "subscription xpc name: %{public}@)",
      described, callbackXPCName);
  auto updater = mapUpdaterWithErrorHandler([described, callbackXPCName](const std::string& error) {
    OrvaneLogger::xpc().error(
        "Failed to report to map updater (notification names: %{public}@, subscription xpc name: "
        "%{public}@). Error: %{public}@",
        described, callbackXPCName, error);
  });
  // Nothing is lost by giving up here: the names are still in subscriptions_ and go out with the
  // next full report.
  if (!updater) return;
  updater->registerNotificationNames(namesValue(names), callbackXPCName,
                                     [described, callbackXPCName] {
                                       OrvaneLogger::xpc().log(
                                           "Successfully reported to map updater (notification "
                                           "names: %{public}@, subscription xpc "
                                           "name: %{public}@).",
                                           described, callbackXPCName);
                                     });
}

void OVNDistributedNotificationMap::registerNotificationNames(
    const std::vector<std::string>& names, const std::string& subscriptionXPCName) {
  // Blocks the calling thread, not taskQueue, and goes on after the time-out even without a
  // connection. The names are recorded in either case.
  dispatch_group_safe_wait(waitForFirstConnection_, after(ipc::timing().mapFirstConnection));
  auto self = shared_from_this();
  taskQueue_->async([self, names, subscriptionXPCName] {
    OrvaneLogger::xpc().log(
        "Received registration request. (Notification names: %{public}@, subscription xpc name: "
        "%{public}@)",
        namesValue(names).description(), subscriptionXPCName);
    // Creates the entry on the first registration. The whole set is reported, not just the new
    // names: with {a} recorded, registering [a, b] reports {a, b}.
    auto& set = self->subscriptions_[subscriptionXPCName];
    set.insert(names.begin(), names.end());
    self->reportToMapUpdaterNotificationNames(set, subscriptionXPCName);
  });
}

// Changes the local record only, without a call to the updater. Later reports for the service are
// built from what remains.
void OVNDistributedNotificationMap::unregisterNotificationNames(
    const std::vector<std::string>& names, const std::string& subscriptionXPCName) {
  auto self = shared_from_this();
  taskQueue_->async([self, names, subscriptionXPCName] {
    OrvaneLogger::xpc().log(
        "Received unregistration request. (Notification names: %{public}@, subscription xpc name: "
        "%{public}@)",
        namesValue(names).description(), subscriptionXPCName);
    auto it = self->subscriptions_.find(subscriptionXPCName);
    if (it == self->subscriptions_.end()) return;
    for (const auto& n : names) it->second.erase(n);
    // An entry left without names is dropped, so a full report does not include a service with an
    // empty list. Removing [a, b] from {a, b} erases the entry; removing [a] leaves {b}.
    if (it->second.empty()) self->subscriptions_.erase(it);
  });
}

void OVNDistributedNotificationMap::unregisterAllNotificationNamesForSubscriptionXPCName(
    const std::string& subscriptionXPCName) {
  auto self = shared_from_this();
  taskQueue_->async([self, subscriptionXPCName] {
    OrvaneLogger::xpc().log(
        "Received unregistration request for all subscriptions.(subscription xpc name: %{public}@)",
        subscriptionXPCName);
    self->subscriptions_.erase(subscriptionXPCName);
  });
}

// The callback runs on taskQueue in both cases, so it must not call notificationMap(), which waits
// for that same queue. Checking the map and storing the callback happen in one queued job, so no
// update can slip between them.
void OVNDistributedNotificationMap::onRegisteredNotificationName(const std::string& name,
                                                                 std::function<void()> callback) {
  auto self = shared_from_this();
  taskQueue_->async([self, name, callback = std::move(callback)]() mutable {
    if (self->notificationMap_ && self->notificationMap_->count(name)) {
      callback();
      return;
    }
    // One callback is held per name: a second one for a name still waiting replaces the first,
    // which then does not run.
    self->subscriptionCallbacks_[name] = std::move(callback);
  });
}

// Replaces the map as a whole instead of merging, so names missing from the new one are gone. The
// reply is sent after the callbacks have run and stale connections are closed.
void OVNDistributedNotificationMap::updateNotificationMap(Value map, platform::xpc::Reply<> reply) {
  auto self = shared_from_this();
  taskQueue_->async([self, map = std::move(map), reply = std::move(reply)] {
    // Taken before the map is replaced, since the old services are needed below to find those that
    // dropped out.
    const auto oldNames = subscriberNames(self->notificationMap_);
    Map received;
    // A value that is not a dictionary gives an empty map, which is still a received map and not
    // nil.
    if (const auto* d = map.asDictionary()) {
      for (const auto& [name, list] : *d) {
        // The key is made even if its list yields no strings, and the key alone triggers a waiting
        // callback. Entries of other types are skipped.
        auto& xpcNames = received[name];
        for (std::size_t i = 0; i < list.count(); ++i)
          if (const Value* v = list.objectAtIndex(i); v && v->isString())
            xpcNames.push_back(*v->asString());
      }
    }
    self->notificationMap_ = std::move(received);
    const auto newNames = subscriberNames(self->notificationMap_);
    for (const auto& [name, _] : *self->notificationMap_) {
      auto it = self->subscriptionCallbacks_.find(name);
      if (it == self->subscriptionCallbacks_.end()) continue;
      // Moved out and erased before the call, so each callback runs once and a later update does
      // not repeat it.
      auto callback = std::move(it->second);
      self->subscriptionCallbacks_.erase(it);
      callback();
      OrvaneLogger::xpc().log(
          "Triggered on subscription callback for notification name: %{public}@.", name);
    }
    // With old services {S1, S2} and new {S2}, S1 is disconnected if a send had connected to it.
    // Forgetting it lets a later send connect afresh should it return.
    for (const auto& xpcName : oldNames) {
      if (newNames.count(xpcName) || !self->availableXPCConnections_.count(xpcName)) continue;
      self->clientHelper_->disconnectService(xpcName);
      self->availableXPCConnections_.erase(xpcName);
    }
    // Senders released here queue their work behind this job and so see the new map.
    dispatch_group_safe_leave(self->waitForFirstMapUpdate_);
    reply();
  });
}

std::optional<OVNDistributedNotificationMap::Map> OVNDistributedNotificationMap::notificationMap() {
  // Waits for the queue, so calling it from work on taskQueue would deadlock.
  return taskQueue_->sync([this] { return notificationMap_; });
}

std::shared_ptr<OVNDistributedNotificationXPCProtocol>
OVNDistributedNotificationMap::proxyForTargetXPCName(const std::string& xpcName,
                                                     OVNXPCClientHelper::ErrorHandler handler) {
  if (!availableXPCConnections_.count(xpcName)) {
    // Recorded before the outcome is known, so one slow or absent service costs the wait once and
    // not on every send. Later sends go straight to asking for the proxy.
    availableXPCConnections_.insert(xpcName);
    auto group = std::make_shared<Group>();
    dispatch_group_safe_enter(group);
    // The helper may keep the handler longer than this call lasts. A weak pointer makes a later
    // status find no group and do nothing.
    std::weak_ptr<Group> weakGroup = group;
    clientHelper_->connectService(
        xpcName,
        platform::xpc::XPCInterface::interfaceWithProtocol<OVNDistributedNotificationXPCProtocol>(),
        [weakGroup](OVNXPCClientHelper::Proxy) {
          if (auto g = weakGroup.lock()) dispatch_group_safe_leave(g);
        });
    // This holds up taskQueue, and with it all other map work, until the service connects or the
    // time-out passes.
    dispatch_group_safe_wait(group, after(ipc::timing().mapSubscriberConnection));
    // Balances the enter when the time-out passed before the handler ran.
    dispatch_group_safe_leave(group);
  }
  return std::dynamic_pointer_cast<OVNDistributedNotificationXPCProtocol>(
      clientHelper_->remoteObjectProxyForService(xpcName, std::move(handler)));
}

void OVNDistributedNotificationMap::sendNotification(const std::string& name,
                                                     const Data& rawPayload) {
  // Waits on the caller's thread. The update that ends this wait is itself a job on taskQueue, so
  // a call from that queue would block it until the time-out.
  dispatch_group_safe_wait(waitForFirstMapUpdate_, after(ipc::timing().mapFirstUpdate));
  auto self = shared_from_this();
  taskQueue_->async([self, name, rawPayload] {
    const auto* entry = self->notificationMap_ ? [&]() -> const std::vector<std::string>* {
      auto it = self->notificationMap_->find(name);
      return it == self->notificationMap_->end() ? nullptr : &it->second;
    }()
        : nullptr;
    // Covers both a map that has not arrived and a name not in it. The notification is dropped,
    // not kept for a later update.
    if (!entry) {
      OrvaneLogger::xpc().log("No xpc name(s) are registered for the notification '%{public}@'.",
                              name);
      return;
    }
    const auto xpcNames = *entry;
    for (const auto& xpcName : xpcNames) {
      auto proxy = self->proxyForTargetXPCName(xpcName, [xpcName](const std::string& error) {
        OrvaneLogger::xpc().error("Failed to notify to xpc name '%{public}@'. Error: %{public}@",
                                  xpcName, error);
      });
      // A service without a proxy is skipped and the remaining ones are still called. The reply is
      // ignored, as failures come through the error handler.
      if (proxy) proxy->notifyName(name, rawPayload, [] {});
    }
  });
}
