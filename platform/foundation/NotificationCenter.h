#pragma once

// The process's notification center: observers register a block for a notification name
// (optionally only from one sender) and every post calls the matching blocks at once, on the
// posting thread, in registration order. Thread-safe; a block may add or remove observers.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform::foundation {

struct Notification {
  std::string name;
  std::shared_ptr<void> object;  // the sender, or null
  platform::foundation::Value::Dictionary userInfo;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = std::uint64_t;

  static NotificationCenter& defaultCenter();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Observes `name` posted by `object` (any sender when object is null). The token removes it.
  Token addObserver(std::string name, std::shared_ptr<void> object, Observer observer);
  void removeObserver(Token token);

  void postNotification(const Notification& notification);
  void postNotificationName(std::string name, std::shared_ptr<void> object,
                            platform::foundation::Value::Dictionary userInfo = {});

 private:
  struct Entry {
    Token token;
    std::string name;
    std::weak_ptr<void> object;
    bool anySender;
    std::shared_ptr<Observer> observer;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  Token nextToken_ = 1;
};

}  // namespace platform::foundation
