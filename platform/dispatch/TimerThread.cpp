/*
 * Keeps pending timers in a map ordered by deadline and id, with a second map from id to deadline
 * so that a cancel can find its entry. One thread, started by the first finite deadline, sleeps
 * until the earliest entry, takes out what is due under the lock and runs it unlocked. Both maps
 * must change together under the mutex.
 */
#include "platform/dispatch/TimerThread.h"

#include <vector>

#include "platform/dispatch/Context.h"

namespace platform::dispatch {

TimerThread& TimerThread::shared() {
  // Never destroyed: its thread runs until the process ends.
  static TimerThread* const timers = new TimerThread();
  return *timers;
}

TimerThread::Id TimerThread::schedule(Time when, std::function<void()> fire) {
  std::lock_guard lock(m_);
  const Id id = nextId_++;
  if (when == DISPATCH_TIME_FOREVER) return id;
  if (!started_) {
    detail::spawnThread("dispatch-timer", [this] { loop(); });
    started_ = true;
  }
  // Judged before the insert. Only a new first deadline shortens the thread's sleep; a later one
  // needs no wake-up.
  const bool earliest = entries_.empty() || when < entries_.begin()->first.first;
  entries_.emplace(std::make_pair(when, id), std::move(fire));
  whenOf_.emplace(id, when);
  if (earliest) cv_.notify_one();
  return id;
}

bool TimerThread::cancel(Id id) {
  // Declared before the lock guard, so it is destroyed after the unlock.
  std::function<void()> dropped;  // released outside the lock
  std::lock_guard lock(m_);
  const auto it = whenOf_.find(id);
  if (it == whenOf_.end()) return false;
  const auto entry = entries_.find({it->second, id});
  dropped = std::move(entry->second);
  entries_.erase(entry);
  whenOf_.erase(it);
  return true;
}

void TimerThread::loop() {
  std::unique_lock lock(m_);
  std::vector<std::function<void()>> due;
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const Time next = entries_.begin()->first.first;
    const Time now = Clock::now();
    if (next > now) {
      cv_.wait_until(lock, next);
      continue;
    }
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      auto node = entries_.extract(entries_.begin());
      // From here on `cancel` answers false for this id, even if its function has not run yet.
      whenOf_.erase(node.key().second);
      due.push_back(std::move(node.mapped()));
    }
    lock.unlock();
    for (auto& fire : due) fire();
    due.clear();
    lock.lock();
  }
}

}  // namespace platform::dispatch
