#pragma once

// Counted dispatch groups. Cross-process calls enter a group, send a request and wait on the
// group with a deadline while the reply handler leaves it. A reply may come after the wait gave
// up, or twice, or never: here every enter is counted per group, a leave without a counted enter
// behind it is dropped, and a wait that times out leaves once for every enter still outstanding,
// so the group is balanced again and late replies are ignored. The same counting guards the
// suspension of queues and sources.
//
// Counts are kept per object identity (the object's control block, held weakly), never per
// address: a group made where a freed one lived starts from zero. The count tables are touched
// only on their own serial queues; these functions must not be called from those queues.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"
#include "platform/dispatch/Time.h"

class OVNDispatchExtensions {
 public:
  using Group = platform::dispatch::Group;
  using Queue = platform::dispatch::Queue;
  using Source = platform::dispatch::Source;
  using Time = platform::dispatch::Time;

  // "com.orvane.dispatchextension.group.taskqueue" and
  // "com.orvane.dispatchextension.dispatch.taskqueue".
  static const std::shared_ptr<Queue>& groupTaskQueue();
  static const std::shared_ptr<Queue>& dispatchTaskQueue();

  // Counts one enter and enters the group. Throws std::invalid_argument for a null group.
  static void dispatchGroupSafeEnter(const std::shared_ptr<Group>& group);
  // Leaves only when a counted enter is outstanding.
  static void dispatchGroupSafeLeave(const std::shared_ptr<Group>& group);
  // Leaves once for every counted enter outstanding and forgets the group.
  static void dispatchGroupSafeLeaveAll(const std::shared_ptr<Group>& group);
  // 0 when the group emptied before `timeout` (an absolute dispatch time); non-zero on time-out,
  // after leaving the group for every enter still outstanding.
  static long dispatchGroupSafeWait(const std::shared_ptr<Group>& group, Time timeout);

  // Counts one suspension and suspends; resume only undoes a counted suspension. Null objects
  // are ignored.
  static void dispatchSafeSuspend(const std::shared_ptr<Queue>& queue);
  static void dispatchSafeSuspend(const std::shared_ptr<Source>& source);
  static void dispatchSafeResume(const std::shared_ptr<Queue>& queue);
  static void dispatchSafeResume(const std::shared_ptr<Source>& source);

  // Counted enters / suspensions outstanding for an object (0 when it has none).
  static long groupCount(const std::shared_ptr<Group>& group);
  static long dispatchCount(const std::shared_ptr<void>& object);
};

void dispatch_group_safe_enter(const std::shared_ptr<platform::dispatch::Group>& group);
// A null group is ignored.
void dispatch_group_safe_leave(const std::shared_ptr<platform::dispatch::Group>& group);
// A null group returns 0 at once.
long dispatch_group_safe_wait(const std::shared_ptr<platform::dispatch::Group>& group,
                              platform::dispatch::Time timeout);
void dispatch_safe_suspend(const std::shared_ptr<platform::dispatch::Queue>& queue);
void dispatch_safe_suspend(const std::shared_ptr<platform::dispatch::Source>& source);
void dispatch_safe_resume(const std::shared_ptr<platform::dispatch::Queue>& queue);
void dispatch_safe_resume(const std::shared_ptr<platform::dispatch::Source>& source);

// Runs `callback` once on `queue`: with 0 when the group empties before `deadline` (an absolute
// dispatch time), else with the overrun in nanoseconds, never less than 1. A null queue means the
// default global queue. Throws std::invalid_argument for a null group.
void dispatch_group_notify_timeout(const std::shared_ptr<platform::dispatch::Group>& group,
                                   std::shared_ptr<platform::dispatch::Queue> queue,
                                   platform::dispatch::Time deadline,
                                   std::function<void(std::uint64_t)> callback);
