#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
//
// The observer list lives in a shared state, so an `Observation` (the scoped form that a binding
// keeps) may outlive the observed object: ending it after the object is gone does nothing.
class KeyValueObservable {
  struct Entry {
    std::uint64_t token;
    std::string key;
    std::function<void(std::string_view)> observer;
  };
  struct State {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::vector<Entry> observers;
  };

 public:
  using Observer = std::function<void(std::string_view key)>;
  using Token = std::uint64_t;

  // Removes its observer when destroyed or reset, whether or not the object still exists.
  class Observation {
   public:
    Observation() = default;
    Observation(Observation&& other) noexcept
        : state_(std::move(other.state_)), token_(std::exchange(other.token_, 0)) {}
    Observation& operator=(Observation&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        token_ = std::exchange(other.token_, 0);
      }
      return *this;
    }
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation() { reset(); }

    void reset() {
      if (auto state = state_.lock()) {
        std::lock_guard lock(state->mutex);
        std::erase_if(state->observers, [this](const Entry& e) { return e.token == token_; });
      }
      state_.reset();
      token_ = 0;
    }
    bool active() const { return token_ != 0 && !state_.expired(); }

   private:
    friend class KeyValueObservable;
    Observation(std::weak_ptr<State> state, Token token)
        : state_(std::move(state)), token_(token) {}
    std::weak_ptr<State> state_;
    Token token_ = 0;
  };

  KeyValueObservable() = default;
  KeyValueObservable(const KeyValueObservable&) = delete;
  KeyValueObservable& operator=(const KeyValueObservable&) = delete;

  Token addObserver(std::string key, Observer observer) {
    std::lock_guard lock(state_->mutex);
    const Token token = state_->next++;
    state_->observers.push_back({token, std::move(key), std::move(observer)});
    return token;
  }

  void removeObserver(Token token) {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->observers, [token](const Entry& e) { return e.token == token; });
  }

  // addObserver whose result removes the observer when it ends.
  [[nodiscard]] Observation observe(std::string key, Observer observer) {
    return Observation(state_, addObserver(std::move(key), std::move(observer)));
  }

 protected:
  ~KeyValueObservable() = default;

  void didChangeValueForKey(std::string_view key) const {
    std::vector<Observer> toCall;
    {
      std::lock_guard lock(state_->mutex);
      for (const Entry& e : state_->observers) {
        if (e.key == key) toCall.push_back(e.observer);
      }
    }
    for (const Observer& observer : toCall) observer(key);
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform::foundation
