#include "foundation/OVNDispatchExtensions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::DISPATCH_TIME_NOW;
using platform::dispatch::dispatchTime;
using platform::dispatch::Group;
using platform::dispatch::Queue;

platform::dispatch::Time in(std::chrono::nanoseconds d) {
  return dispatchTime(DISPATCH_TIME_NOW, d);
}

// The group's real state, seen through a wait that does not block.
bool isEmpty(const std::shared_ptr<Group>& group) { return group->wait(DISPATCH_TIME_NOW) == 0; }

TEST(CountedGroups, TimedOutWaitBalancesTheGroupAndIgnoresLateLeaves) {
  auto group = std::make_shared<Group>();
  dispatch_group_safe_enter(group);
  dispatch_group_safe_enter(group);
  dispatch_group_safe_leave(group);

  EXPECT_NE(dispatch_group_safe_wait(group, in(20ms)), 0);
  EXPECT_EQ(OVNDispatchExtensions::groupCount(group), 0);
  EXPECT_TRUE(isEmpty(group));

  // The late reply leaves again: nothing changes, and a later wait returns at once.
  dispatch_group_safe_leave(group);
  EXPECT_EQ(OVNDispatchExtensions::groupCount(group), 0);
  EXPECT_EQ(dispatch_group_safe_wait(group, platform::dispatch::DISPATCH_TIME_FOREVER), 0);

  // The group is usable again afterwards.
  dispatch_group_safe_enter(group);
  EXPECT_FALSE(isEmpty(group));
  dispatch_group_safe_leave(group);
  EXPECT_TRUE(isEmpty(group));
}

TEST(CountedGroups, WaitThatEmptiesInTimeLeavesNothing) {
  auto group = std::make_shared<Group>();
  dispatch_group_safe_enter(group);
  auto replier = std::async(std::launch::async, [group] { dispatch_group_safe_leave(group); });
  EXPECT_EQ(dispatch_group_safe_wait(group, platform::dispatch::DISPATCH_TIME_FOREVER), 0);
  replier.get();
  EXPECT_EQ(OVNDispatchExtensions::groupCount(group), 0);
}

TEST(CountedGroups, NullGroupsAndUncountedLeavesAreHarmless) {
  dispatch_group_safe_leave(nullptr);
  EXPECT_EQ(dispatch_group_safe_wait(nullptr, platform::dispatch::DISPATCH_TIME_FOREVER), 0);
  EXPECT_THROW(dispatch_group_safe_enter(nullptr), std::invalid_argument);

  // An enter made outside the counting is never undone by a counted leave.
  auto group = std::make_shared<Group>();
  group->enter();
  dispatch_group_safe_leave(group);
  EXPECT_FALSE(isEmpty(group));
  group->leave();
}

TEST(CountedGroups, NewGroupNeverInheritsTheCountOfAFreedOne) {
  // Allocate and free groups with outstanding counted enters, then check that fresh groups
  // (which the allocator may well place at a freed group's address) start from zero.
  for (int i = 0; i < 50; ++i) {
    auto old = std::make_shared<Group>();
    dispatch_group_safe_enter(old);
    dispatch_group_safe_enter(old);
    old.reset();

    auto fresh = std::make_shared<Group>();
    EXPECT_EQ(OVNDispatchExtensions::groupCount(fresh), 0);
    fresh->enter();  // uncounted
    dispatch_group_safe_leave(fresh);
    ASSERT_FALSE(isEmpty(fresh)) << "a counted leave undid an enter it never counted";
    fresh->leave();
  }
}

TEST(CountedGroups, CallsFromTheGroupTaskQueueAreRefused) {
  auto group = std::make_shared<Group>();
  EXPECT_THROW(
      OVNDispatchExtensions::groupTaskQueue()->sync([&] { dispatch_group_safe_enter(group); }),
      std::logic_error);
}

TEST(CountedSuspension, ResumeOnlyUndoesCountedSuspensions) {
  auto queue = Queue::serial("com.orvane.test.suspended");
  dispatch_safe_resume(queue);  // nothing to undo: ignored

  dispatch_safe_suspend(queue);
  dispatch_safe_suspend(queue);
  std::promise<void> ran;
  queue->async([&] { ran.set_value(); });
  auto future = ran.get_future();

  dispatch_safe_resume(queue);
  EXPECT_EQ(OVNDispatchExtensions::dispatchCount(queue), 1);
  EXPECT_EQ(future.wait_for(20ms), std::future_status::timeout);  // still suspended once

  dispatch_safe_resume(queue);
  EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
  dispatch_safe_resume(queue);  // one too many: ignored
  EXPECT_EQ(OVNDispatchExtensions::dispatchCount(queue), 0);
}

struct NotifyOutcome {
  std::promise<std::uint64_t> value;
  std::atomic<int> calls{0};
};

TEST(NotifyWithTimeout, EmptyGroupReportsZeroOnceAndCancelsTheTimer) {
  auto group = std::make_shared<Group>();
  auto queue = Queue::serial("com.orvane.test.notify");
  auto outcome = std::make_shared<NotifyOutcome>();
  dispatch_group_notify_timeout(group, queue, in(50ms), [outcome](std::uint64_t v) {
    if (outcome->calls++ == 0) outcome->value.set_value(v);
  });
  auto future = outcome->value.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), 0u);

  // Let the deadline pass: the cancelled timer must not call again.
  std::promise<void> later;
  queue->after(100ms, [&] { later.set_value(); });
  later.get_future().wait();
  queue->sync([] {});
  EXPECT_EQ(outcome->calls.load(), 1);
}

TEST(NotifyWithTimeout, BusyGroupPastDeadlineReportsANonZeroOverrun) {
  auto group = std::make_shared<Group>();
  group->enter();
  auto queue = Queue::serial("com.orvane.test.notify.late");
  auto outcome = std::make_shared<NotifyOutcome>();
  dispatch_group_notify_timeout(group, queue, in(-1s), [outcome](std::uint64_t v) {
    if (outcome->calls++ == 0) outcome->value.set_value(v);
  });
  auto future = outcome->value.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_GE(future.get(), 1u);

  group->leave();  // the group handler now finds the flag cleared
  queue->sync([] {});
  std::promise<void> drained;
  queue->async([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(outcome->calls.load(), 1);
}

}  // namespace
