#pragma once
// Publishes batches of events to other processes by ticket. A reported batch is filed under the
// next ticket number, announced with "XPCTicketDispenserNotification" (object: the service name;
// user info: "ticket", the number in decimal) and kept for the time-out, during which any process
// may fetch it, as often as it likes, over the dispenser's brokered service.
//
// Every operation runs on taskQueue; callers never wait.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ipc/OVNXPCServiceHelper.h"
#include "ipc/OVNXPCTicketDispenserProtocol.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kXPCTicketDispenserNotification = "XPCTicketDispenserNotification";
inline constexpr const char* kXPCTicketDispenserTicketKey = "ticket";

class OVNXPCTicketDispenser final : public OVNXPCTicketDispenserProtocol,
                                    public std::enable_shared_from_this<OVNXPCTicketDispenser> {
  struct Key {};

 public:
  static constexpr std::uint64_t kDefaultTimeoutInSec = 60;

  // timeoutInSec 0 keeps batches for 60 s.
  static std::shared_ptr<OVNXPCTicketDispenser> initWithXPCName(
      const std::string& xpcName, std::uint64_t timeoutInSec,
      std::shared_ptr<OVNXPCServiceHelper> serviceHelper = OVNXPCServiceHelper::sharedHelper());
  OVNXPCTicketDispenser(Key, std::string xpcName, std::uint64_t timeoutInSec,
                        std::shared_ptr<OVNXPCServiceHelper> serviceHelper);

  void start();
  // Stops the service and drops every kept batch; the ticket counter goes on.
  void stop();
  void reportEvents(platform::foundation::Value events);
  void eventsForTicket(
      std::string ticket,
      platform::xpc::Reply<std::optional<platform::foundation::Value>> reply) override;

  const std::string& xpcName() const { return xpcName_; }
  std::uint64_t timeoutInSec() const { return timeoutInSec_; }
  // How long a batch stays (timeoutInSec unless changed; tests shorten it).
  void setBatchLifetime(std::chrono::nanoseconds lifetime);
  const std::shared_ptr<platform::dispatch::Queue>& taskQueue() const { return taskQueue_; }
  // Sets the last ticket number handed out (runs on taskQueue).
  void setCurrentTicketID(std::uint64_t ticket);

 private:
  // Each runs on taskQueue.
  std::uint64_t nextTicketID();
  std::uint64_t addEventsToCache(platform::foundation::Value events);
  void removeEventsFromCache(std::uint64_t ticket);

  const std::string xpcName_;
  const std::uint64_t timeoutInSec_;
  std::shared_ptr<OVNXPCServiceHelper> serviceHelper_;
  std::shared_ptr<platform::dispatch::Queue> taskQueue_;
  std::map<std::string, platform::foundation::Value> eventsCache_;
  std::uint64_t currentTicketID_ = 0;
  std::chrono::nanoseconds lifetime_;
};
