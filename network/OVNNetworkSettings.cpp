/*
 * Passes a change of the system's proxy settings on to registered callbacks. The first
 * registration or report creates the shared state and starts the system observer; after that the
 * list of callbacks is touched only on the serial queue, which takes the place of a lock.
 */
#include "network/OVNNetworkSettings.h"

#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/sys/ProxySettings.h"

#include <mutex>
#include <vector>

namespace {

struct Shared {
  std::shared_ptr<platform::dispatch::Queue> queue =
      platform::dispatch::Queue::serial("com.orvane.networksettings.sharedTaskQueue");
  std::vector<OVNNetworkSettings::Watcher> watchers;  // on `queue` only
};

Shared& shared() {
  static Shared& state = *[] {
    auto* s = new Shared();
    OVNQueueMonitor::monitorDispatchQueue(s->queue);
    return s;
  }();
  static std::once_flag watching;
  // Runs after the state is complete, because the observer's callback comes back through shared().
  std::call_once(watching, [] { OVNNetworkSettings::watchProxySettingChange(); });
  return state;
}

}  // namespace

void OVNNetworkSettings::monitorProxyChangeWithNotificationBlock(Watcher watcher) {
  Shared& s = shared();
  s.queue->async([&s, watcher = std::move(watcher)] { s.watchers.push_back(watcher); });
}

void OVNNetworkSettings::watchProxySettingChange() {
  platform::sys::addProxySettingsObserver([] { OVNNetworkSettings::reportProxyChange(); });
}

void OVNNetworkSettings::reportProxyChange() {
  Shared& s = shared();
  s.queue->async([&s] {
    if (s.watchers.empty()) {
      return;
    }
    OrvaneLogger::proxy().debug("Proxy setting change detected. Report to %lu watcher(s).",
                                static_cast<unsigned long>(s.watchers.size()));
    for (const auto& watcher : s.watchers) {
      // The callback runs off the serial queue, so a slow one does not hold up registrations or
      // later reports.
      platform::dispatch::Queue::global(platform::dispatch::QOS_CLASS_DEFAULT)->async(watcher);
    }
  });
}
