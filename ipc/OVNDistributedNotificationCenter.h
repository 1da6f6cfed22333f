#pragma once

// Every plain distributed notification of the product goes through these class operations: an
// observer is delivered notifications immediately, and a post is delivered immediately and to
// all sessions. Each form reaches the center only through the fullest form of its family, so
// these choices hold for every call. No locking of its own; callable from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"
#include "platform/notify/DistributedNotificationCenter.h"

class OVNDistributedNotificationCenter {
 public:
  using Notification = platform::notify::Notification;
  // The observer's identity: what removeObserver names.
  using Observer = const void*;
  // What the observer runs for a notification (on the center's delivery thread).
  using Selector = std::function<void(const Notification&)>;
  using UserInfo = platform::foundation::Value::Dictionary;

  // Post options: deliver immediately (1) and post to all sessions (2).
  static constexpr std::uint64_t kPostOptions =
      platform::notify::NSDistributedNotificationDeliverImmediately |
      platform::notify::NSDistributedNotificationPostToAllSessions;

  // `name` nil observes every name; `object` nil every object.
  static void addObserver(Observer observer, Selector selector,
                          const std::optional<std::string>& name);
  static void addObserver(Observer observer, Selector selector,
                          const std::optional<std::string>& name,
                          const std::optional<std::string>& object);

  static void postNotificationName(const std::string& name);
  static void postNotificationName(const std::string& name,
                                   const std::optional<std::string>& object);
  static void postNotificationName(const std::string& name, const UserInfo& userInfo);
  static void postNotificationName(const std::string& name,
                                   const std::optional<std::string>& object,
                                   const std::optional<UserInfo>& userInfo);

  // Every registration of the observer, whatever the name.
  static void removeObserver(Observer observer);
  static void removeObserver(Observer observer, const std::optional<std::string>& name);
  static void removeObserver(Observer observer, const std::optional<std::string>& name,
                             const std::optional<std::string>& object);

  // A text of a notification's user info; nil when absent or of another type.
  static std::optional<std::string> userInfoString(const Notification& notification,
                                                   std::string_view key);
};
