/*
 * Checks groups, semaphores, run-once flags and the deadline arithmetic. Blocks on global or
 * serial queues report through atomics and semaphores, while the test thread waits with a
 * 20-second limit, so that a lost wake-up shows as a failure instead of a hang. Blocks capture
 * locals by reference, so a test has to wait for them before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Once.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

Time safety() { return dispatchTime(DISPATCH_TIME_NOW, 20s); }

}  // namespace

TEST(Group, WaitAnswersZeroOnceTheGroupEmpties) {
  auto group = std::make_shared<Group>();
  EXPECT_EQ(group->wait(DISPATCH_TIME_NOW), 0);  // empty: at once
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) group->async(Queue::global(), [&] { ++ran; });
  EXPECT_EQ(group->wait(safety()), 0);
  EXPECT_EQ(ran, 20);
}

TEST(Group, TimedOutWaitAnswersNonZeroAndALateLeaveIsHarmless) {
  auto group = std::make_shared<Group>();
  group->enter();
  group->enter();
  group->leave();
  // Two enters and one leave keep one entry open, so both the timed wait and the immediate one
  // must fail.
  EXPECT_NE(group->wait(dispatchTime(DISPATCH_TIME_NOW, 10ms)), 0);
  EXPECT_NE(group->wait(DISPATCH_TIME_NOW), 0);
  group->leave();  // the late reply
  EXPECT_EQ(group->wait(DISPATCH_TIME_NOW), 0);
  group->leave();  // one too many: reported and ignored
  EXPECT_EQ(group->wait(DISPATCH_TIME_NOW), 0);
  // Had the extra leave taken the count to -1, this enter would bring it to 0 and the next wait
  // would wrongly answer 0.
  group->enter();  // and the count is still right afterwards
  EXPECT_NE(group->wait(DISPATCH_TIME_NOW), 0);
  group->leave();
  EXPECT_EQ(group->wait(DISPATCH_TIME_NOW), 0);
}

TEST(Group, NotifyRunsOnceWhenTheGroupEmpties) {
  auto group = std::make_shared<Group>();
  auto q = Queue::serial("test.notify");
  Semaphore done;
  std::atomic<int> notified{0};
  group->notify(q, [&] {  // empty now: at once
    ++notified;
    done.signal();
  });
  ASSERT_EQ(done.wait(safety()), 0);

  // The gate keeps the group occupied while the second notify is registered; without it the work
  // could finish first and the check for a count of 1 would race.
  Semaphore gate;
  std::atomic<bool> workDone{false};
  group->async(Queue::global(), [&] {
    EXPECT_EQ(gate.wait(safety()), 0);
    workDone = true;
  });
  group->notify(q, [&] {
    EXPECT_TRUE(workDone);
    EXPECT_EQ(Queue::currentLabel(), "test.notify");
    ++notified;
    done.signal();
  });
  EXPECT_EQ(notified, 1);
  gate.signal();
  ASSERT_EQ(done.wait(safety()), 0);
  EXPECT_EQ(notified, 2);
}

TEST(Group, ThrowingBlockStillLeavesTheGroup) {
  auto group = std::make_shared<Group>();
  group->async(Queue::global(), [] { throw std::runtime_error("in a block"); });
  // Answers 0 only if the group is left even though the block threw; otherwise this wait would
  // time out.
  EXPECT_EQ(group->wait(safety()), 0);
}

TEST(Semaphore, WaitTakesSignalsAndTimesOutWithoutOne) {
  Semaphore s(1);
  EXPECT_EQ(s.wait(DISPATCH_TIME_NOW), 0);
  EXPECT_NE(s.wait(DISPATCH_TIME_NOW), 0);
  EXPECT_NE(s.wait(dispatchTime(DISPATCH_TIME_NOW, 10ms)), 0);
  // The signal comes from another thread while this one is probably already waiting, unlike the
  // stored count of 1 taken above.
  Queue::global()->after(5ms, [&] { s.signal(); });
  EXPECT_EQ(s.wait(safety()), 0);
  EXPECT_THROW(Semaphore(-1), std::invalid_argument);
}

TEST(Once, RunsOnceAcrossThreadsAndAgainAfterAFailure) {
  OnceFlag flag;
  std::atomic<int> runs{0};
  auto group = std::make_shared<Group>();
  for (int i = 0; i < 16; ++i) {
    // Sixteen blocks compete for one flag; the counter is atomic so that a second run would be
    // counted reliably.
    group->async(Queue::global(), [&] { callOnce(flag, [&] { ++runs; }); });
  }
  EXPECT_EQ(group->wait(safety()), 0);
  EXPECT_EQ(runs, 1);

  // A call that throws does not use up the flag: the second call runs its block, the third finds
  // the flag done, so `ran` ends at 1.
  OnceFlag retry;
  EXPECT_THROW(callOnce(retry, [] { throw std::runtime_error("first"); }), std::runtime_error);
  int ran = 0;
  callOnce(retry, [&] { ++ran; });
  callOnce(retry, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(Time, DispatchTimeSaturatesAndKeepsForever) {
  EXPECT_EQ(dispatchTime(DISPATCH_TIME_FOREVER, -1s), DISPATCH_TIME_FOREVER);
  // Adding the largest delta to the current clock reading would overflow; `dispatchTime` compares
  // against the room left and answers FOREVER.
  EXPECT_EQ(dispatchTime(DISPATCH_TIME_NOW, std::chrono::nanoseconds::max()),
            DISPATCH_TIME_FOREVER);
  // Goes through the template: `toNanoseconds` caps 1e300 seconds at nanoseconds::max(), which
  // then saturates as above.
  EXPECT_EQ(dispatchTime(DISPATCH_TIME_NOW, std::chrono::duration<double>(1e300)),
            DISPATCH_TIME_FOREVER);
  const Time base = Clock::now();
  EXPECT_EQ(dispatchTime(base, std::chrono::duration<double>(0.5)), base + 500ms);
  EXPECT_GT(dispatchTime(DISPATCH_TIME_NOW, 0s), base);
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(deadlineFromDate(std::chrono::system_clock::time_point::max()), DISPATCH_TIME_FOREVER);
  const Time past = deadlineFromDate(now - 1h);
  EXPECT_LE(past, Clock::now());
  // The date is converted through two clocks read at different moments, so a minute of slack is
  // allowed instead of an exact hour.
  EXPECT_GE(deadlineFromDate(now + 1h), base + 59min);
}
