#pragma once

// Test support: a wait on distributed notifications, for brokered tests and any other.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/OVNDistributedNotificationCenter.h"

// Counts the distributed notifications of one name that reach this process.
class NotificationWaiter {
 public:
  explicit NotificationWaiter(const std::string& name) {
    OVNDistributedNotificationCenter::addObserver(
        this,
        [this](const OVNDistributedNotificationCenter::Notification& n) {
          std::lock_guard lock(m_);
          notifications_.push_back(n);
          cv_.notify_all();
        },
        name);
  }
  ~NotificationWaiter() { OVNDistributedNotificationCenter::removeObserver(this); }
  NotificationWaiter(const NotificationWaiter&) = delete;
  NotificationWaiter& operator=(const NotificationWaiter&) = delete;

  // True once `count` have come; false when the bound (by default 30 s, the safety net) strikes.
  bool waitFor(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [&] { return notifications_.size() >= count; });
  }
  std::vector<OVNDistributedNotificationCenter::Notification> received() {
    std::lock_guard lock(m_);
    return notifications_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<OVNDistributedNotificationCenter::Notification> notifications_;
};
