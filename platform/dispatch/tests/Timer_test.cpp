/*
 * Tests timer sources: one-shot and repeating schedules, suspension, rescheduling and
 * cancellation. The event handlers run on a serial queue, and plain counters are read either on
 * that queue or after a semaphore that the handler signals, so they need no lock. Semaphore waits
 * are limited to 20 seconds, so a timer that never fires fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Source.h"

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

Time safety() { return dispatchTime(DISPATCH_TIME_NOW, 20s); }

}  // namespace

TEST(TimerSource, OneShotFiresOnce) {
  auto q = Queue::serial("test.timer");
  auto timer = Source::timer(q);
  int fired = 0;  // on q only
  std::uint64_t data = 0;
  Semaphore firedOnce;
  timer->setEventHandler([&] {
    ++fired;
    data = timer->data();
    firedOnce.signal();
  });
  // An interval of zero means that the timer does not repeat.
  timer->setTimer(dispatchTime(DISPATCH_TIME_NOW, 5ms), std::chrono::nanoseconds::zero(), 1ms);
  timer->resume();
  ASSERT_EQ(firedOnce.wait(safety()), 0);
  // Give a wrongly repeating timer room to fire again, then look.
  Semaphore looked;
  // The check runs on q, the handler's own serial queue, so it can read `fired` and `data` without
  // a lock.
  q->after(40ms, [&] {
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(data, 1u);
    looked.signal();
  });
  ASSERT_EQ(looked.wait(safety()), 0);
  timer->cancel();
}

TEST(TimerSource, RepeatsUntilCancelledOnItsQueueAndThenRunsTheCancelHandler) {
  auto q = Queue::serial("test.repeat");
  auto timer = Source::timer(q);
  std::uint64_t firings = 0;  // on q only
  int calls = 0;
  int callsAfterCancel = -1;
  Semaphore cancelled;
  timer->setEventHandler([&] {
    ++calls;
    // data() may report several expirations in one call, so `firings` can exceed `calls`; the
    // check at the end asks for at least 5.
    firings += timer->data();
    if (calls == 5) timer->cancel();  // on the handler's queue: no call after this
  });
  timer->setCancelHandler([&] {
    callsAfterCancel = calls;
    cancelled.signal();
  });
  timer->setTimer(DISPATCH_TIME_NOW, 2ms);
  timer->resume();
  ASSERT_EQ(cancelled.wait(safety()), 0);
  // Running the checks on q orders them after the handlers already queued there.
  q->sync([&] {
    EXPECT_EQ(callsAfterCancel, 5);
    EXPECT_EQ(calls, 5);
    EXPECT_GE(firings, 5u);
  });
  EXPECT_TRUE(timer->isCancelled());
}

TEST(TimerSource, SuspensionHoldsFiringsAndResetReplacesTheSchedule) {
  auto q = Queue::serial("test.suspended-timer");
  auto timer = Source::timer(q);
  std::atomic<int> calls{0};
  Semaphore fired;
  timer->setEventHandler([&] {
    ++calls;
    fired.signal();
  });
  // Never: then a new setting in the past fires at once.
  timer->setTimer(DISPATCH_TIME_FOREVER, std::chrono::nanoseconds::zero());
  timer->resume();
  timer->suspend();
  timer->setTimer(DISPATCH_TIME_NOW, std::chrono::nanoseconds::zero());
  // The firing is held while suspended: a round trip through the timer thread proves it came.
  Semaphore probe;
  Queue::global()->after(DISPATCH_TIME_NOW, [&] { probe.signal(); });
  ASSERT_EQ(probe.wait(safety()), 0);
  // Flushes q, so a handler call that had wrongly been queued during the suspension would be
  // counted by now.
  q->sync([] {});
  EXPECT_EQ(calls, 0);
  timer->resume();
  ASSERT_EQ(fired.wait(safety()), 0);
  EXPECT_EQ(calls, 1);
  timer->cancel();
}

TEST(TimerSource, CancelHandlerRunsForASourceThatNeverFired) {
  auto q = Queue::serial("test.never");
  auto timer = Source::timer(q);
  Semaphore done;
  timer->setEventHandler([] { ADD_FAILURE() << "fired"; });
  timer->setCancelHandler([&] { done.signal(); });
  // An hour is far beyond the 20-second wait, so `done` can only come from the cancellation.
  timer->setTimer(dispatchTime(DISPATCH_TIME_NOW, 1h), 1h);
  timer->resume();
  timer->cancel();
  timer->cancel();  // twice is harmless
  ASSERT_EQ(done.wait(safety()), 0);
  // SIGKILL can be neither caught nor blocked, and 0 does not name a single process, so both are
  // refused at creation.
  EXPECT_THROW(Source::signal(SIGKILL, q), std::invalid_argument);
  EXPECT_THROW(Source::processExit(0, q), std::invalid_argument);
}
