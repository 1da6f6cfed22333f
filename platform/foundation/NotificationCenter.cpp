/*
 * Delivers notifications to the observers registered for their name, on the posting thread and in
 * the order they were added. One mutex guards the list; posting copies the matches under it and
 * calls them after it is released, so an observer may add, remove or post from inside its call.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>

namespace platform::foundation {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* const center = new NotificationCenter();  // lives for the process
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name,
                                                          std::shared_ptr<void> object,
                                                          Observer observer) {
  std::lock_guard lock(mutex_);
  const Token token = nextToken_++;
  // Recorded now because a sender that has since died also locks to null; without the flag its
  // observers would look like those for any sender.
  const bool anySender = !object;
  entries_.push_back({token, std::move(name), std::move(object), anySender,
                      std::make_shared<Observer>(std::move(observer))});
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::postNotification(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> due;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.name != notification.name) continue;
      if (!e.anySender) {
        const auto sender = e.object.lock();
        if (!sender || sender != notification.object) continue;
      }
      // Shares the observer, so one removed after this point still runs this once.
      due.push_back(e.observer);
    }
  }
  for (const auto& observer : due) (*observer)(notification);
}

void NotificationCenter::postNotificationName(std::string name, std::shared_ptr<void> object,
                                              platform::foundation::Value::Dictionary userInfo) {
  postNotification({std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace platform::foundation
