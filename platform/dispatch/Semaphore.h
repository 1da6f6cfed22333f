#pragma once

// A counting semaphore with a deadline on wait.

#include <condition_variable>
#include <mutex>

#include "platform/dispatch/Time.h"

namespace platform::dispatch {

class Semaphore {
 public:
  // Throws std::invalid_argument for a negative value.
  explicit Semaphore(long value = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Non-zero when a waiting thread was woken.
  long signal();
  // 0 when the semaphore was taken, non-zero when `deadline` passed first.
  long wait(Time deadline = DISPATCH_TIME_FOREVER);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long value_;
  long waiters_ = 0;
};

}  // namespace platform::dispatch
