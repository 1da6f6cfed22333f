#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::foundation {

// Key-value observing for classes whose properties others watch. A setter stores its value, then
// calls didChangeValueForKey; every observer of that key runs, in the order they were added, on
// the thread that made the change. Observers run outside the lock, so one may add or remove
// observers, or read the object, from inside the call.
class KeyValueObservable {
 public:
  using Observer = std::function<void(std::string_view key)>;
  using Token = std::uint64_t;

  KeyValueObservable() = default;
  KeyValueObservable(const KeyValueObservable&) = delete;
  KeyValueObservable& operator=(const KeyValueObservable&) = delete;

  Token addObserver(std::string key, Observer observer) {
    std::lock_guard lock(mutex_);
    const Token token = next_++;
    observers_.push_back({token, std::move(key), std::move(observer)});
    return token;
  }

  void removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [token](const Entry& e) { return e.token == token; });
  }

 protected:
  ~KeyValueObservable() = default;

  void didChangeValueForKey(std::string_view key) const {
    std::vector<Observer> toCall;
    {
      std::lock_guard lock(mutex_);
      for (const Entry& e : observers_) {
        if (e.key == key) toCall.push_back(e.observer);
      }
    }
    for (const Observer& observer : toCall) observer(key);
  }

 private:
  struct Entry {
    Token token;
    std::string key;
    Observer observer;
  };
  mutable std::mutex mutex_;
  Token next_ = 1;
  std::vector<Entry> observers_;
};

}  // namespace platform::foundation
