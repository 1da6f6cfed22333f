/*
 * Files each reported batch under a number, broadcasts that number and answers fetches from the
 * cache until a timer removes the batch. Cache, counter and lifetime are used on one serial queue,
 * which puts reports, fetches, expiry and stop in a single order and needs no lock.
 */
#include "ipc/OVNXPCTicketDispenser.h"

#include <limits>

#include "foundation/OrvaneLogger.h"
#include "ipc/OVNDistributedNotificationCenter.h"

using platform::foundation::Value;

std::shared_ptr<OVNXPCTicketDispenser> OVNXPCTicketDispenser::initWithXPCName(
    const std::string& xpcName, std::uint64_t timeoutInSec,
    std::shared_ptr<OVNXPCServiceHelper> serviceHelper) {
  return std::make_shared<OVNXPCTicketDispenser>(Key{}, xpcName, timeoutInSec,
                                                 std::move(serviceHelper));
}

OVNXPCTicketDispenser::OVNXPCTicketDispenser(Key, std::string xpcName, std::uint64_t timeoutInSec,
                                             std::shared_ptr<OVNXPCServiceHelper> serviceHelper)
    : xpcName_(std::move(xpcName)),
      timeoutInSec_(timeoutInSec == 0 ? kDefaultTimeoutInSec : timeoutInSec),
      serviceHelper_(std::move(serviceHelper)),
      taskQueue_(platform::dispatch::Queue::serial(xpcName_ + "." + "taskQueue")),
      lifetime_(std::chrono::seconds(timeoutInSec_)) {}

void OVNXPCTicketDispenser::setBatchLifetime(std::chrono::nanoseconds lifetime) {
  // Applies to batches reported from now on; timers already running keep their old delay.
  taskQueue_->sync([&] { lifetime_ = lifetime; });
}

void OVNXPCTicketDispenser::setCurrentTicketID(std::uint64_t ticket) {
  taskQueue_->sync([&] { currentTicketID_ = ticket; });
}

void OVNXPCTicketDispenser::start() {
  auto self = shared_from_this();
  // Start and stop both pass through this queue, so they reach the service helper in the order
  // they were called.
  taskQueue_->async([self] {
    self->serviceHelper_->startService<OVNXPCTicketDispenserProtocol>(self->xpcName_, self);
  });
}

void OVNXPCTicketDispenser::stop() {
  auto self = shared_from_this();
  taskQueue_->async([self] {
    self->serviceHelper_->stopService(self->xpcName_);
    self->eventsCache_.clear();
  });
}

std::uint64_t OVNXPCTicketDispenser::nextTicketID() {
  // Ticket 0 is not handed out: after the largest 64-bit value the counter restarts and returns 1.
  // With 41 as the current number, the next ticket is 42.
  if (currentTicketID_ == std::numeric_limits<std::uint64_t>::max()) currentTicketID_ = 0;
  return ++currentTicketID_;
}

std::uint64_t OVNXPCTicketDispenser::addEventsToCache(Value events) {
  const std::uint64_t ticket = nextTicketID();
  // The key is the same decimal text that the notification carries, so a fetch must send it back
  // exactly: "042" does not find "42".
  eventsCache_[std::to_string(ticket)] = std::move(events);
  return ticket;
}

void OVNXPCTicketDispenser::removeEventsFromCache(std::uint64_t ticket) {
  eventsCache_.erase(std::to_string(ticket));
}

void OVNXPCTicketDispenser::reportEvents(Value events) {
  auto self = shared_from_this();
  taskQueue_->async([self, events = std::move(events)]() mutable {
    const std::uint64_t ticket = self->addEventsToCache(std::move(events));
    std::weak_ptr<OVNXPCTicketDispenser> weak = self;
    // The weak reference lets the dispenser go before the timer fires. If stop() has already
    // emptied the cache, the erase finds nothing and does no harm.
    self->taskQueue_->after(self->lifetime_, [weak, ticket] {
      if (auto dispenser = weak.lock()) dispenser->removeEventsFromCache(ticket);
    });
    OVNDistributedNotificationCenter::UserInfo info;
    info.set(kXPCTicketDispenserTicketKey, Value(std::to_string(ticket)));
    // Sent after the batch is in the cache, so a receiver that asks at once finds it.
    OVNDistributedNotificationCenter::postNotificationName(kXPCTicketDispenserNotification,
                                                           self->xpcName_, info);
    OrvaneLogger::xpc().log("Notification for event(s) sent with ticket: %lu",
                            static_cast<unsigned long>(ticket));
  });
}

void OVNXPCTicketDispenser::eventsForTicket(std::string ticket,
                                            platform::xpc::Reply<std::optional<Value>> reply) {
  auto self = shared_from_this();
  taskQueue_->async([self, ticket = std::move(ticket), reply = std::move(reply)] {
    auto it = self->eventsCache_.find(ticket);
    // Expired, dropped, unknown and malformed tickets look alike to the caller: each gets an empty
    // reply.
    if (it == self->eventsCache_.end()) {
      OrvaneLogger::xpc().log("No events found for ticket ID: %{public}@", ticket);
      reply(std::nullopt);
      return;
    }
    reply(it->second);
  });
}
