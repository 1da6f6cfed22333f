/*
 * Sends named notifications with an archived payload through one process-wide map, and receives
 * them through a separately named XPC service for each subscribing instance. Subscribing queues a
 * task that starts the service, stores the notifier and registers the names; an arriving message
 * is looked up on the same serial queue and passed to a second one, where the payload is decoded
 * and the notifier runs. Notifiers and the started flag have no lock, so they must be touched only
 * on the task queue.
 */
#include "ipc/OVNDistributedNotification.h"

#include <set>

#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/UUID.h"

using platform::dispatch::Queue;
using platform::foundation::Data;
using platform::foundation::Value;

namespace {

// Keeps the first occurrence of each name in the caller's order: {a, b, a} becomes {a, b}, so the
// map is given no name twice in one call.
std::vector<std::string> distinct(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names)
    if (seen.insert(n).second) out.push_back(n);
  return out;
}

std::shared_ptr<Queue> monitoredSerialQueue(const char* label) {
  auto q = Queue::serial(label);
  OVNQueueMonitor::monitorDispatchQueue(q);
  return q;
}

}  // namespace

std::shared_ptr<OVNDistributedNotificationMap> OVNDistributedNotification::sharedNotificationMap() {
  // The pointer is allocated and never deleted, so the map outlives static destruction and late
  // destructors can still unregister. Static initialisation runs once even with concurrent
  // callers, and start() finishes before anyone receives the map.
  static const std::shared_ptr<OVNDistributedNotificationMap>& map =
      *new std::shared_ptr<OVNDistributedNotificationMap>([] {
        auto m = OVNDistributedNotificationMap::create();
        m->start();
        return m;
      }());
  return map;
}

Data OVNDistributedNotification::archivedPayload(const std::optional<Value>& payload) {
  // A payload that cannot be archived goes out as empty data, so the notification itself is still
  // sent.
  return platform::foundation::archivedDataWithRootObject(payload).value_or(Data{});
}

std::optional<Value> OVNDistributedNotification::decodedPayload(
    const std::optional<Data>& rawPayload) {
  if (!rawPayload) return std::nullopt;
  auto v = platform::foundation::unarchivedObjectOfClasses(
      platform::foundation::AllowedClasses::propertyListClasses(), *rawPayload);
  // An archived null and a missing payload look the same to a notifier: both arrive as nil.
  if (v && v->isNull()) return std::nullopt;
  return v;
}

void OVNDistributedNotification::notify(const std::string& name,
                                        const std::optional<Value>& payload) {
  sharedNotificationMap()->sendNotification(name, archivedPayload(payload));
}

void OVNDistributedNotification::notify(const std::string& name) { notify(name, std::nullopt); }

void OVNDistributedNotification::onSubscribedName(const std::string& name,
                                                  std::function<void()> callback) {
  sharedNotificationMap()->onRegisteredNotificationName(name, std::move(callback));
}

// Instances must be owned by a shared_ptr, since subscribing and receiving call
// shared_from_this().
std::shared_ptr<OVNDistributedNotification> OVNDistributedNotification::create(
    std::shared_ptr<OVNXPCServiceHelper> serviceHelper) {
  return std::make_shared<OVNDistributedNotification>(Key{}, std::move(serviceHelper));
}

OVNDistributedNotification::OVNDistributedNotification(
    Key, std::shared_ptr<OVNXPCServiceHelper> serviceHelper)
    : uuid_(platform::foundation::UUID().UUIDString()),
      xpcServiceName_(std::string("com.orvane.OVNDistributedNotification") + "_" + uuid_),
      serviceHelper_(std::move(serviceHelper)),
      taskQueue_(monitoredSerialQueue("com.orvane.foundation.distributedNotification.taskqueue")),
      deliveryQueue_(
          monitoredSerialQueue("com.orvane.foundation.distributedNotification.deliveryqueue")) {}

// Queued tasks hold a strong reference, so none is pending here. The flag stays set after an
// unsubscribe, so the names may be unregistered a second time.
OVNDistributedNotification::~OVNDistributedNotification() {
  if (!registeredWithMap_.load()) return;
  sharedNotificationMap()->unregisterAllNotificationNamesForSubscriptionXPCName(xpcServiceName_);
}

void OVNDistributedNotification::subscribeName(const std::string& name, Notifier notifier) {
  subscribeNames({name}, std::move(notifier));
}

void OVNDistributedNotification::subscribeNames(const std::vector<std::string>& names,
                                                Notifier notifier) {
  auto self = shared_from_this();
  // The service is started and the notifiers stored before the map learns the names, so the map is
  // never given a service that is not yet running. Subscribing to a name again replaces its
  // notifier.
  taskQueue_->async([self, names = distinct(names), notifier = std::move(notifier)] {
    self->startXPCService();
    for (const auto& n : names) self->notifiers_[n] = notifier;
    self->registeredWithMap_.store(true);
    sharedNotificationMap()->registerNotificationNames(names, self->xpcServiceName_);
  });
}

void OVNDistributedNotification::unsubscribeName(const std::string& name) {
  unsubscribeNames({name});
}

void OVNDistributedNotification::unsubscribeNames(const std::vector<std::string>& names) {
  auto self = shared_from_this();
  // With a and b subscribed, removing a leaves the service running; removing b then stops it. A
  // notification already passed to deliveryQueue still reaches its notifier.
  taskQueue_->async([self, names = distinct(names)] {
    for (const auto& n : names) self->notifiers_.erase(n);
    sharedNotificationMap()->unregisterNotificationNames(names, self->xpcServiceName_);
    self->stopXPCServiceIfRequired();
  });
}

void OVNDistributedNotification::unsubscribeAllNames() {
  auto self = shared_from_this();
  taskQueue_->async([self] {
    self->notifiers_.clear();
    sharedNotificationMap()->unregisterAllNotificationNamesForSubscriptionXPCName(
        self->xpcServiceName_);
    self->stopXPCServiceIfRequired();
  });
}

bool OVNDistributedNotification::xpcServiceStarted() {
  // Waits for tasks queued earlier, so a call made right after subscribeName sees its effect.
  // Calling this from taskQueue itself would deadlock.
  return taskQueue_->sync([this] { return xpcServiceStarted_; });
}

void OVNDistributedNotification::startXPCService() {
  if (xpcServiceStarted_) return;
  OrvaneLogger::xpc().log("Start notification receiving xpc service '%{public}@'.",
                          xpcServiceName_);
  // The helper is given a strong reference, so dropping the caller's own reference does not end
  // the subscription; the names have to be unsubscribed.
  serviceHelper_->startService<OVNDistributedNotificationXPCProtocol>(xpcServiceName_,
                                                                      shared_from_this());
  xpcServiceStarted_ = true;
}

void OVNDistributedNotification::stopXPCServiceIfRequired() {
  if (!notifiers_.empty() || !xpcServiceStarted_) return;
  xpcServiceStarted_ = false;
  serviceHelper_->stopService(xpcServiceName_);
  OrvaneLogger::xpc().log(
      "Stop notification receiving xpc service '%{public}@' since no more notifier(s) found.",
      xpcServiceName_);
}

void OVNDistributedNotification::notifyName(std::string name, std::optional<Data> rawPayload,
                                            platform::xpc::Reply<> reply) {
  auto self = shared_from_this();
  taskQueue_->async(
      [self, name = std::move(name), rawPayload = std::move(rawPayload), reply = std::move(reply)] {
        auto it = self->notifiers_.find(name);
        if (it == self->notifiers_.end()) {
          OrvaneLogger::xpc().error(
              "Notifier for the notification '%{public}@' is not found. Ignore the message.", name);
        } else {
          // The block copies the notifier, so later changes to the table cannot affect it, and a
          // slow notifier does not hold up taskQueue.
          self->deliveryQueue_->async([notifier = it->second, name, rawPayload] {
            notifier(name, decodedPayload(rawPayload));
          });
        }
        // The reply is sent for unknown names too, and does not wait for the notifier to finish.
        reply();
      });
}
