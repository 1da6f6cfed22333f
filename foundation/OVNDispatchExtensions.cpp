/*
 * Keeps groups, queues and sources balanced by counting each enter or suspension made through
 * these functions and dropping a leave or resume that has no count behind it. Groups and
 * suspendable objects have separate tables, each used only inside blocks run synchronously on its
 * own serial queue, so a count and the call it stands for change as one step. Enters and leaves
 * made directly on an object are not counted. The free functions forward to the class, except the
 * notification with a deadline, which uses no counts and lets a timer and the group race for one
 * callback.
 */
#include "foundation/OVNDispatchExtensions.h"

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>

namespace {

using platform::dispatch::Clock;
using platform::dispatch::Queue;

// A count per object. The key holds the object weakly and compares by control block, so an
// entry can never be taken over by a later object at the same address; entries of objects that
// are gone are dropped on the next change.
class CountTable {
 public:
  long get(const std::shared_ptr<void>& object) const {
    auto it = counts_.find(object);
    return it == counts_.end() ? 0 : it->second;
  }

  // A count of zero or less removes the entry, so the table holds only objects with something
  // outstanding.
  void set(const std::shared_ptr<void>& object, long count) {
    prune();
    if (count <= 0) {
      counts_.erase(object);
    } else {
      counts_[object] = count;
    }
  }

 private:
  void prune() {
    std::erase_if(counts_, [](const auto& entry) { return entry.first.expired(); });
  }

  // Ordering by control block keeps a key's place stable after its object has expired, which the
  // map needs in order to stay sorted.
  std::map<std::weak_ptr<void>, long, std::owner_less<>> counts_;
};

CountTable& groupCounts() {
  // Allocated once and never destroyed, so blocks that still run while the process exits find a
  // live table.
  static CountTable& table = *new CountTable();
  return table;
}

CountTable& dispatchCounts() {
  static CountTable& table = *new CountTable();
  return table;
}

template <class Object>
void countedSuspend(const std::shared_ptr<Object>& object) {
  if (!object) return;
  OVNDispatchExtensions::dispatchTaskQueue()->sync([&] {
    // The count rises in the same block as the suspension, so no resume can slip in between and be
    // dropped.
    auto& table = dispatchCounts();
    table.set(object, table.get(object) + 1);
    object->suspend();
  });
}

template <class Object>
void countedResume(const std::shared_ptr<Object>& object) {
  if (!object) return;
  OVNDispatchExtensions::dispatchTaskQueue()->sync([&] {
    auto& table = dispatchCounts();
    const long count = table.get(object);
    // After one suspension and two resumes, the second resume finds 0 and stops here instead of
    // resuming an object that is not suspended.
    if (count <= 0) return;
    table.set(object, count - 1);
    object->resume();
  });
}

}  // namespace

const std::shared_ptr<Queue>& OVNDispatchExtensions::groupTaskQueue() {
  static const auto& queue =
      *new auto(Queue::serial("com.orvane.dispatchextension.group.taskqueue"));
  return queue;
}

const std::shared_ptr<Queue>& OVNDispatchExtensions::dispatchTaskQueue() {
  static const auto& queue =
      *new auto(Queue::serial("com.orvane.dispatchextension.dispatch.taskqueue"));
  return queue;
}

void OVNDispatchExtensions::dispatchGroupSafeEnter(const std::shared_ptr<Group>& group) {
  if (!group) throw std::invalid_argument("dispatch_group_safe_enter: null group");
  groupTaskQueue()->sync([&] {
    auto& table = groupCounts();
    table.set(group, table.get(group) + 1);
    // The enter belongs to the same block as its count; a leave on another thread sees both or
    // neither.
    group->enter();
  });
}

void OVNDispatchExtensions::dispatchGroupSafeLeave(const std::shared_ptr<Group>& group) {
  if (!group) return;
  groupTaskQueue()->sync([&] {
    auto& table = groupCounts();
    const long count = table.get(group);
    if (count <= 0) return;
    table.set(group, count - 1);
    group->leave();
  });
}

void OVNDispatchExtensions::dispatchGroupSafeLeaveAll(const std::shared_ptr<Group>& group) {
  if (!group) return;
  groupTaskQueue()->sync([&] {
    auto& table = groupCounts();
    // With three enters outstanding this leaves three times, taking the stored count through 2 and
    // 1 to 0, where the entry disappears. No other counted enter or leave can run in between,
    // because the whole loop is one block on the serial queue.
    for (long count = table.get(group); count > 0; --count) {
      table.set(group, count - 1);
      group->leave();
    }
  });
}

long OVNDispatchExtensions::dispatchGroupSafeWait(const std::shared_ptr<Group>& group,
                                                  Time timeout) {
  if (!group) return 0;
  // The wait happens on the calling thread, not on the task queue: counted leaves need that queue,
  // and blocking it here would hold up the very leaves being waited for.
  const long result = group->wait(timeout);
  if (result == 0) return 0;
  dispatchGroupSafeLeaveAll(group);
  return result;
}

void OVNDispatchExtensions::dispatchSafeSuspend(const std::shared_ptr<Queue>& queue) {
  countedSuspend(queue);
}

void OVNDispatchExtensions::dispatchSafeSuspend(const std::shared_ptr<Source>& source) {
  countedSuspend(source);
}

void OVNDispatchExtensions::dispatchSafeResume(const std::shared_ptr<Queue>& queue) {
  countedResume(queue);
}

void OVNDispatchExtensions::dispatchSafeResume(const std::shared_ptr<Source>& source) {
  countedResume(source);
}

long OVNDispatchExtensions::groupCount(const std::shared_ptr<Group>& group) {
  if (!group) return 0;
  return groupTaskQueue()->sync([&] { return groupCounts().get(group); });
}

long OVNDispatchExtensions::dispatchCount(const std::shared_ptr<void>& object) {
  if (!object) return 0;
  return dispatchTaskQueue()->sync([&] { return dispatchCounts().get(object); });
}

void dispatch_group_safe_enter(const std::shared_ptr<platform::dispatch::Group>& group) {
  OVNDispatchExtensions::dispatchGroupSafeEnter(group);
}

void dispatch_group_safe_leave(const std::shared_ptr<platform::dispatch::Group>& group) {
  if (!group) return;
  OVNDispatchExtensions::dispatchGroupSafeLeave(group);
}

long dispatch_group_safe_wait(const std::shared_ptr<platform::dispatch::Group>& group,
                              platform::dispatch::Time timeout) {
  if (!group) return 0;
  return OVNDispatchExtensions::dispatchGroupSafeWait(group, timeout);
}

void dispatch_safe_suspend(const std::shared_ptr<platform::dispatch::Queue>& queue) {
  OVNDispatchExtensions::dispatchSafeSuspend(queue);
}

void dispatch_safe_suspend(const std::shared_ptr<platform::dispatch::Source>& source) {
  OVNDispatchExtensions::dispatchSafeSuspend(source);
}

void dispatch_safe_resume(const std::shared_ptr<platform::dispatch::Queue>& queue) {
  OVNDispatchExtensions::dispatchSafeResume(queue);
}

void dispatch_safe_resume(const std::shared_ptr<platform::dispatch::Source>& source) {
  OVNDispatchExtensions::dispatchSafeResume(source);
}

void dispatch_group_notify_timeout(const std::shared_ptr<platform::dispatch::Group>& group,
                                   std::shared_ptr<platform::dispatch::Queue> queue,
                                   platform::dispatch::Time deadline,
                                   std::function<void(std::uint64_t)> callback) {
  using namespace std::chrono;
  using platform::dispatch::Source;
  if (!group) throw std::invalid_argument("dispatch_group_notify_timeout: null group");
  if (!queue) queue = Queue::global();

  std::shared_ptr<Source> timer;
  try {
    timer = Source::timer(queue);
  } catch (const std::exception&) {
    return;  // no timer, no call
  }

  // A deadline already past gives zero here, so the leeway below is never negative.
  const auto remaining =
      std::max(nanoseconds::zero(), duration_cast<nanoseconds>(deadline - (Clock::now() + 100ns)));
  // A tenth of the remaining time, at most 1000 ns: 5000 ns remaining gives 500 ns, a full second
  // gives 1000 ns.
  const auto leeway = std::min(remaining / 10, nanoseconds(1000));

  // Both handlers run on `queue`; the flag is atomic so that the callback stays single even on a
  // concurrent queue.
  auto pending = std::make_shared<std::atomic<bool>>(true);
  auto shared = std::make_shared<std::function<void(std::uint64_t)>>(std::move(callback));
  // The timer keeps its event handler, so a strong pointer inside the handler would make the two
  // hold each other alive.
  std::weak_ptr<Source> weakTimer = timer;

  timer->setEventHandler([pending, shared, weakTimer, deadline] {
    const auto now = Clock::now();
    // Whichever handler swaps the flag first makes the call; the other one sees false and returns.
    if (!pending->exchange(false)) return;
    if (auto t = weakTimer.lock()) t->cancel();
    // Firing at or before the deadline counts as an overrun of 0, which is reported as 1 because 0
    // tells the callback that the group emptied.
    const auto overrun = now > deadline ? duration_cast<nanoseconds>(now - deadline).count() : 0;
    (*shared)(overrun > 0 ? static_cast<std::uint64_t>(overrun) : 1);
  });
  // The start is moved forward by the leeway, so that a timer using all of it is still due at the
  // deadline. The forever value is passed unchanged, since subtracting from it would turn it into
  // an ordinary time.
  timer->setTimer(
      deadline == platform::dispatch::DISPATCH_TIME_FOREVER ? deadline : deadline - leeway,
      nanoseconds::zero(), leeway);
  timer->resume();

  // This block holds the timer strongly and so keeps it alive after the function returns, until
  // the group empties.
  group->notify(queue, [pending, shared, timer] {
    if (!pending->exchange(false)) return;
    timer->cancel();
    (*shared)(0);
  });
}
