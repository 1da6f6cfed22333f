#pragma once

// A dispatch group: counts blocks in flight (enter/leave), lets a caller wait for the count to
// reach zero with a deadline, and runs notification blocks when it does. Make groups with
// std::make_shared: `async` and `notify` keep the group alive until they have run.
//
// A leave without a matching enter is a programming error: it is reported on standard error and
// ignored, so the count never goes below zero.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Time.h"

namespace platform::dispatch {

// Work that a thread about to wait for a group may do itself instead of sleeping: the XPC layer
// lets the thread that has just sent a call read that call's reply from the connection and run
// the reply block (which leaves the group), so that no worker has to be woken to hand the reply
// on. Set for the thread's next wait with setNextWaitAssist; a wait takes it (once) and hands it
// the wait only when the thread runs no queue's block (a reply block run there could sync onto
// the queue the waiter holds).
class WaitAssist {
 public:
  virtual ~WaitAssist() = default;
  // Runs on the waiting thread; returns when done() is true, when `deadline` has passed or when
  // it cannot help any more (the wait then sleeps as usual).
  virtual void assist(const std::function<bool()>& done, Time deadline) = 0;
  // From another thread, while assist() runs: the group emptied; assist() should look soon.
  virtual void wake() = 0;
};

// The calling thread's next wait on a group goes to `assist` first (nullptr: none). Replaces
// what was set before. Any other wait of the thread (a semaphore's, a condition's that the
// layer knows of) drops it: the call it was set for is then waited for that way, and a later
// wait on an unrelated group must not read that call's connection.
void setNextWaitAssist(std::shared_ptr<WaitAssist> assist);

class Group : public std::enable_shared_from_this<Group> {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void enter();
  void leave();

  // 0 when the group is (or becomes) empty before `deadline`, non-zero when the deadline passed
  // first. A time-out changes nothing: later leaves count as usual.
  long wait(Time deadline);

  // Submits `block` to `queue` once the group is empty (at once when it is empty now).
  void notify(std::shared_ptr<Queue> queue, Queue::Block block);

  // Runs `block` asynchronously on `queue` as a member of the group.
  void async(const std::shared_ptr<Queue>& queue, Queue::Block block);

 private:
  std::mutex m_;
  std::condition_variable emptied_;
  long count_ = 0;
  // The assist a waiting thread runs now, and that thread: a leave from another thread wakes it.
  WaitAssist* assist_ = nullptr;
  std::thread::id assistThread_;
  std::vector<std::pair<std::shared_ptr<Queue>, Queue::Block>> notifications_;
};

}  // namespace platform::dispatch
