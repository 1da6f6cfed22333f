#pragma once

// The one thread that fires every timer of the layer (`after` blocks and timer sources). Fire
// functions run on this thread and must only hand work on (submit a block, mark a source).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/dispatch/Time.h"

namespace platform::dispatch {

class TimerThread {
 public:
  using Id = std::uint64_t;

  static TimerThread& shared();

  // `when` DISPATCH_TIME_FOREVER never fires (and is not kept).
  Id schedule(Time when, std::function<void()> fire);
  // True when the entry was removed before it fired.
  bool cancel(Id id);

 private:
  TimerThread() = default;
  void loop();

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::pair<Time, Id>, std::function<void()>> entries_;
  std::unordered_map<Id, Time> whenOf_;
  Id nextId_ = 1;
  bool started_ = false;
};

}  // namespace platform::dispatch
