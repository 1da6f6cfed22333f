#pragma once

// A dispatch group: counts blocks in flight (enter/leave), lets a caller wait for the count to
// reach zero with a deadline, and runs notification blocks when it does. Make groups with
// std::make_shared: `async` and `notify` keep the group alive until they have run.
//
// A leave without a matching enter is a programming error: it is reported on standard error and
// ignored, so the count never goes below zero.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Time.h"

namespace platform::dispatch {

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
  std::vector<std::pair<std::shared_ptr<Queue>, Queue::Block>> notifications_;
};

}  // namespace platform::dispatch
