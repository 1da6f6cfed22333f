/*
 * Gives callers monotonic time, wall time, random integers and main-queue timers through one
 * shared object. scheduleTimer builds a timer, and start ties it to a dispatch source whose
 * handler asks fired() whether the action may still run. Media time and fire times come from the
 * same steady counter, so they can be compared with each other. The caller owns the timer: once
 * the last pointer to it is dropped, its action no longer runs.
 */
#include "YotClient/OVNYotClock.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"
#include "platform/dispatch/Time.h"

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class DispatchTimer : public OVNYotTimer {
 public:
  DispatchTimer(double seconds, bool repeats) : seconds_(seconds), repeats_(repeats) {
    fireTime_ = steadySeconds() + seconds;
  }
  void invalidate() override {
    std::shared_ptr<platform::dispatch::Source> source;
    {
      // The source is moved out under the lock and cancelled after the lock is released, so
      // cancel() does not run with mutex_ held. A second call finds source_ empty and has nothing
      // to cancel.
      std::lock_guard lock(mutex_);
      valid_ = false;
      source = std::move(source_);
    }
    if (source) source->cancel();
  }
  bool isValid() const override {
    std::lock_guard lock(mutex_);
    return valid_;
  }
  double fireTime() const override {
    std::lock_guard lock(mutex_);
    return fireTime_;
  }

  void start(std::function<void()> action, const std::shared_ptr<DispatchTimer>& self) {
    auto source = platform::dispatch::Source::timer(platform::dispatch::Queue::main());
    // The timer owns the source and the source owns this handler, so a strong pointer here would
    // keep both alive in a ring.
    std::weak_ptr<DispatchTimer> weak = self;
    source->setEventHandler([weak, action = std::move(action)] {
      auto timer = weak.lock();
      if (!timer || !timer->fired()) return;
      action();
    });
    const auto period = platform::dispatch::toNanoseconds(std::chrono::duration<double>(seconds_));
    source->setTimer(
        platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW, period),
        repeats_ ? period : std::chrono::nanoseconds::zero());
    {
      std::lock_guard lock(mutex_);
      // Stored before resume(), so that a firing or an invalidate() finds the source to cancel.
      source_ = source;
    }
    source->resume();
  }

 private:
  // Moves the next fire time on; false when the timer is no longer valid.
  bool fired() {
    std::shared_ptr<platform::dispatch::Source> done;
    {
      std::lock_guard lock(mutex_);
      if (!valid_) return false;
      if (repeats_) {
        fireTime_ = steadySeconds() + seconds_;
      } else {
        // Cleared before the action runs, so the action already sees isValid() as false.
        valid_ = false;
        done = std::move(source_);
      }
    }
    if (done) done->cancel();
    return true;
  }

  mutable std::mutex mutex_;
  const double seconds_;
  const bool repeats_;
  double fireTime_ = 0;
  bool valid_ = true;
  std::shared_ptr<platform::dispatch::Source> source_;
};

class SystemClock : public OVNYotClock {
 public:
  double mediaTime() const override { return steadySeconds(); }
  platform::foundation::Date now() const override { return platform::foundation::Date::now(); }
  std::uint32_t random29() override {
    std::uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = 0;
    return r & ((1u << 29) - 1);
  }
  std::shared_ptr<OVNYotTimer> scheduleTimer(double seconds, bool repeats,
                                             std::function<void()> action) override {
    auto timer = std::make_shared<DispatchTimer>(std::max(seconds, 0.0), repeats);
    timer->start(std::move(action), timer);
    return timer;
  }
};

}  // namespace

std::shared_ptr<OVNYotClock> OVNYotClock::system() {
  // Made once and never destroyed: timers may fire while the process exits.
  static const auto* clock = new std::shared_ptr<OVNYotClock>(std::make_shared<SystemClock>());
  return *clock;
}
