#pragma once

// A clock for tests: media time, wall time, random numbers and timers all stepped by hand.
// advance() fires the due timers in time order, on the calling thread.

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "YotClient/OVNYotClock.h"

class FakeClock : public OVNYotClock {
 public:
  class Timer : public OVNYotTimer {
   public:
    Timer(double fire, double period, bool repeats, std::function<void()> action)
        : fire_(fire), period_(period), repeats_(repeats), action_(std::move(action)) {}
    void invalidate() override { valid_ = false; }
    bool isValid() const override { return valid_; }
    double fireTime() const override { return fire_; }
    double period() const { return period_; }
    bool repeats() const { return repeats_; }

   private:
    friend class FakeClock;
    double fire_, period_;
    bool repeats_;
    bool valid_ = true;
    std::function<void()> action_;
  };

  double media = 1000.0;
  platform::foundation::Date wall =
      platform::foundation::Date::dateWithTimeIntervalSince1970(1.7e9);
  std::deque<std::uint32_t> randoms;  // taken in order; 0 when empty
  std::vector<std::shared_ptr<Timer>> timers;

  double mediaTime() const override { return media; }
  platform::foundation::Date now() const override { return wall; }
  std::uint32_t random29() override {
    if (randoms.empty()) return 0;
    const std::uint32_t r = randoms.front();
    randoms.pop_front();
    return r;
  }
  std::shared_ptr<OVNYotTimer> scheduleTimer(double seconds, bool repeats,
                                             std::function<void()> action) override {
    auto timer = std::make_shared<Timer>(media + seconds, seconds, repeats, std::move(action));
    timers.push_back(timer);
    return timer;
  }

  // The valid timers.
  std::vector<std::shared_ptr<Timer>> live() const {
    std::vector<std::shared_ptr<Timer>> out;
    for (const auto& t : timers)
      if (t->valid_) out.push_back(t);
    return out;
  }

  // Moves both clocks on by `seconds`, firing every timer that falls due on the way.
  void advance(double seconds) {
    const double end = media + seconds;
    for (;;) {
      std::shared_ptr<Timer> next;
      for (const auto& t : timers) {
        if (t->valid_ && t->fire_ <= end && (!next || t->fire_ < next->fire_)) next = t;
      }
      if (!next) break;
      wall = wall + (next->fire_ - media);
      media = next->fire_;
      if (next->repeats_) {
        next->fire_ += std::max(next->period_, 1e-9);
      } else {
        next->valid_ = false;
      }
      auto action = next->action_;
      action();
    }
    wall = wall + (end - media);
    media = end;
  }
};
