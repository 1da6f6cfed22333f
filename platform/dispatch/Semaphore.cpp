/*
 * Counts units under one mutex: signal() adds one and wakes a waiter, while wait() takes one or
 * blocks until it can or the deadline passes.
 */
#include "platform/dispatch/Semaphore.h"

#include <stdexcept>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

Semaphore::Semaphore(long value) : value_(value) {
  if (value < 0) throw std::invalid_argument("a semaphore cannot start below zero");
}

long Semaphore::signal() {
  std::lock_guard lock(m_);
  // The unit is not reserved for the woken thread: a newcomer may take it first, and the waiter's
  // predicate then keeps it waiting.
  ++value_;
  if (waiters_ == 0) return 0;
  cv_.notify_one();
  return 1;
}

long Semaphore::wait(Time deadline) {
  // A call just sent is waited for here, not by the thread's next group wait.
  setNextWaitAssist(nullptr);
  std::unique_lock lock(m_);
  if (value_ > 0) {
    --value_;
    return 0;
  }
  if (deadline != DISPATCH_TIME_FOREVER && Clock::now() >= deadline) return 1;
  WorkerPool::Blocking blocking;
  ++waiters_;
  bool taken;
  if (deadline == DISPATCH_TIME_FOREVER) {
    cv_.wait(lock, [this] { return value_ > 0; });
    taken = true;
  } else {
    // The predicate is checked once more at the timeout, so a unit that arrived by then is still
    // taken.
    taken = cv_.wait_until(lock, deadline, [this] { return value_ > 0; });
  }
  --waiters_;
  if (!taken) return 1;
  --value_;
  return 0;
}

}  // namespace platform::dispatch
