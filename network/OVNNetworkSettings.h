#pragma once

// The proxy-settings watcher: tells every registered watcher when the system's proxy settings
// change. Class methods only; its state (a serial queue
// "com.orvane.networksettings.sharedTaskQueue", registered with the queue watchdog, and the
// list of watchers) is made on first use and lives for the process.
//
// Changes come from the settings file's watcher of platform/sys, delivered on the main run loop
// (so a running main run loop is needed); each is reported to every watcher, one dispatch each
// on the global default-priority queue, in the order they registered. No coalescing: every
// change notification is reported.

#include <functional>

class OVNNetworkSettings {
 public:
  using Watcher = std::function<void()>;

  // Adds the watcher (asynchronously on the shared queue). There is no removal.
  static void monitorProxyChangeWithNotificationBlock(Watcher watcher);

  // Starts watching the system's proxy settings (once per process; called on first use).
  static void watchProxySettingChange();
  // Reports one change to every watcher.
  static void reportProxyChange();
};
