/*
 * A counter under a mutex decides everything: the leave() that brings it to zero wakes the waiters
 * and submits the stored notifications, after which the group can be filled again. wait() first
 * lets an assist, if one was set for this thread, do the work in place, then sleeps on the
 * condition variable for whatever is left.
 */
#include "platform/dispatch/Group.h"

#include <stdexcept>

#include "platform/dispatch/Context.h"
#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

namespace {

std::shared_ptr<WaitAssist>& nextWaitAssist() {
  thread_local std::shared_ptr<WaitAssist> assist;
  return assist;
}

}  // namespace

void setNextWaitAssist(std::shared_ptr<WaitAssist> assist) { nextWaitAssist() = std::move(assist); }

void Group::enter() {
  std::lock_guard lock(m_);
  ++count_;
}

void Group::leave() {
  std::vector<std::pair<std::shared_ptr<Queue>, Queue::Block>> due;
  {
    std::lock_guard lock(m_);
    if (count_ == 0) {
      detail::report("unbalanced leave of a dispatch group (ignored)");
      return;
    }
    if (--count_ > 0) return;
    // Swapped out under the lock so that each notification is submitted once; submission follows
    // after it, so no queue code runs with m_ held.
    due.swap(notifications_);
    emptied_.notify_all();
    // A waiter that reads its reply itself is not in the condition: tell it (unless this is it).
    if (assist_ && std::this_thread::get_id() != assistThread_) assist_->wake();
  }
  for (auto& [queue, block] : due) queue->async(std::move(block));
}

long Group::wait(Time deadline) {
  std::shared_ptr<WaitAssist> assist;
  if (detail::context().frames.empty()) {
    assist = std::move(nextWaitAssist());
  } else {
    nextWaitAssist().reset();
  }
  std::unique_lock lock(m_);
  if (count_ == 0) return 0;
  // A deadline already past makes this a poll: it answers 1 without running the assist, which is
  // used up all the same.
  if (deadline != DISPATCH_TIME_FOREVER && Clock::now() >= deadline) return 1;
  WorkerPool::Blocking blocking;
  // One assist runs per group at a time; a second waiter goes straight to the condition variable.
  if (assist && !assist_) {
    assist_ = assist.get();
    assistThread_ = std::this_thread::get_id();
    // done() and leave() both take m_, so it must be free while the assist runs.
    lock.unlock();
    try {
      assist->assist(
          [this] {
            std::lock_guard l(m_);
            return count_ == 0;
          },
          deadline);
    } catch (...) {
      lock.lock();
      assist_ = nullptr;
      throw;
    }
    lock.lock();
    assist_ = nullptr;
    // The assist may stop early; with members left, the wait goes on under the same deadline.
    if (count_ == 0) return 0;
  }
  if (deadline == DISPATCH_TIME_FOREVER) {
    emptied_.wait(lock, [this] { return count_ == 0; });
    return 0;
  }
  return emptied_.wait_until(lock, deadline, [this] { return count_ == 0; }) ? 0 : 1;
}

void Group::notify(std::shared_ptr<Queue> queue, Queue::Block block) {
  if (!queue || !block) throw std::invalid_argument("group notify without a queue or a block");
  {
    std::lock_guard lock(m_);
    if (count_ > 0) {
      notifications_.emplace_back(std::move(queue), std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

void Group::async(const std::shared_ptr<Queue>& queue, Queue::Block block) {
  if (!queue || !block) throw std::invalid_argument("group async without a queue or a block");
  // Counted before submission, or a wait right after this call could find the group empty.
  enter();
  queue->async([self = shared_from_this(), block = std::move(block)] {
    // The destructor leaves even when the block throws, so the count cannot stick above zero.
    struct Leave {
      Group& group;
      ~Leave() { group.leave(); }
    } leave{*self};
    block();
  });
}

}  // namespace platform::dispatch
