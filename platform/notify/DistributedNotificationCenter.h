#pragma once

// Distributed notifications: a post reaches every observer on the machine at once, without a
// daemon. Each observing process owns a datagram socket in <runtime dir>/notify/ (named
// "<pid>-<random>"); a post sends one datagram, a binary property list of name, object and user
// info, to every socket there and removes the sockets whose owner is gone. A process receives its
// own posts too. Delivery runs on one thread per center, in the order the datagrams arrive.
//
// Linux has no login sessions or suspended applications to tell apart: every post goes to every
// observer immediately, whatever the options and suspension behaviour say.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/Value.h"

namespace platform::notify {

// Post options.
inline constexpr std::uint64_t NSDistributedNotificationDeliverImmediately = 1;
inline constexpr std::uint64_t NSDistributedNotificationPostToAllSessions = 2;

enum class NSNotificationSuspensionBehavior : std::uint64_t {
  Drop = 1,
  Coalesce = 2,
  Hold = 3,
  DeliverImmediately = 4,
};

struct Notification {
  std::string name;
  std::optional<std::string> object;
  std::optional<platform::foundation::Value::Dictionary> userInfo;
};

class DistributedNotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  // The process's center, in <runtime dir>/notify of the current root (followed when the root
  // changes).
  static DistributedNotificationCenter& defaultCenter();

  // A center of its own in `directory` (tests: several "processes" in one).
  explicit DistributedNotificationCenter(std::optional<std::string> directory = std::nullopt);
  ~DistributedNotificationCenter();
  DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
  DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

  // Calls handler for every notification of `name` (any when nil) and `object` (any when nil).
  // `observer` identifies the registration for removal. Throws std::system_error when the
  // center's socket cannot be made.
  void addObserver(const void* observer, Handler handler, std::optional<std::string> name,
                   std::optional<std::string> object,
                   NSNotificationSuspensionBehavior suspensionBehavior =
                       NSNotificationSuspensionBehavior::DeliverImmediately);
  // Removes the observer's registrations of `name` and `object` (every one when nil). After it
  // returns no handler of those registrations starts, and none runs unless this is called from a
  // handler.
  void removeObserver(const void* observer, const std::optional<std::string>& name = std::nullopt,
                      const std::optional<std::string>& object = std::nullopt);

  // Sends to every observing process; answers the number of sockets reached. A notification that
  // cannot be written (user info that is no property list, or too large) is logged and not sent.
  // A post never waits: what an observer's full queue cannot take now waits in a bounded backlog
  // of this center (kMaximumBacklogPerObserver notifications per observer, kMaximumBacklogBytes
  // in all), sent in order by the center's own thread as the observer reads; beyond those bounds
  // the observer misses the notification (counted; logged once per observer socket). Queued
  // notifications count as reached.
  std::size_t postNotificationName(
      const std::string& name, const std::optional<std::string>& object = std::nullopt,
      const std::optional<platform::foundation::Value::Dictionary>& userInfo = std::nullopt,
      std::uint64_t options = 0);

  // The folder of the sockets.
  std::string directory() const;

  // Notifications this center's posts could not hand to a full observer.
  std::uint64_t missedNotifications() const;

  static constexpr std::size_t kMaximumBacklogPerObserver = 64;
  static constexpr std::size_t kMaximumBacklogBytes = 8u << 20;

  // Wire form, for the fuzzer and tests.
  static std::optional<platform::foundation::Data> encode(const Notification& notification);
  static std::optional<Notification> decode(const platform::foundation::Data& bytes);

 private:
  struct Registration {
    std::uint64_t id;
    const void* observer;
    std::optional<std::string> name;
    std::optional<std::string> object;
    std::shared_ptr<Handler> handler;
  };
  void ensureSocketLocked();
  void closeSocketLocked();
  struct Link;
  void readLoop(const std::shared_ptr<Link>& link);
  void deliver(const Notification& notification);

  // Returns true the first time `path` missed a notification (that one is logged).
  bool countMissed(const std::string& path);
  void forgetObserverSocket(const std::string& path);

  struct Backlog;
  const std::unique_ptr<Backlog> backlog_;
  const std::optional<std::string> fixedDirectory_;
  mutable std::mutex missedMutex_;
  std::map<std::string, std::uint64_t> missedByObserver_;
  std::uint64_t missed_ = 0;
  mutable std::mutex m_;
  std::recursive_mutex delivery_;  // held while handlers run
  std::vector<Registration> registrations_;
  std::uint64_t nextId_ = 1;
  std::shared_ptr<Link> link_;  // the bound socket; its reader thread owns it too
  std::size_t readers_ = 0;     // reader threads still running
  std::condition_variable readersDone_;
};

}  // namespace platform::notify
