// The communications trigger with a fake clock: no real waits; the test thread is the main
// thread, so reports run inline.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "YotClient/OVNYotCommunicationsTrigger.h"
#include "YotClient/tests/FakeClock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

namespace {

// Counts the calls and reports nothing back, so each test decides itself when a success or an
// error is reported.
struct Counter : OVNYotCommunicationsTriggerDelegate {
  int calls = 0;
  void triggerHandler(OVNYotCommunicationsTrigger&) override { ++calls; }
};

class TriggerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    clock = std::make_shared<FakeClock>();
    trigger = OVNYotCommunicationsTrigger::init(clock);
    delegate = std::make_shared<Counter>();
    // Starting calls the delegate at once, so calls is already 1 when a test body begins. Later
    // tests therefore compare with a saved count instead of an absolute one.
    trigger->startWithDelegate(delegate);
  }
  // Both times are on the fake clock's media scale, so the result is exact and does not depend on
  // how long the test takes.
  double ahead() const { return trigger->nextTriggerTime() - clock->media; }
  // Runs what was queued on the main queue.
  static void drainMain() {
    // The deadline is real system time, not the fake clock: the main queue belongs to the platform
    // and knows nothing of the clock passed to the trigger.
    platform::dispatch::RunLoop::main().runUntil(
        std::chrono::system_clock::now() + std::chrono::seconds(10), true);
  }

  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<OVNYotCommunicationsTrigger> trigger;
  std::shared_ptr<Counter> delegate;
};

TEST_F(TriggerTest, StartCallsTheDelegateOnceAndOnlyOnce) {
  EXPECT_EQ(delegate->calls, 1);
  EXPECT_TRUE(clock->live().empty()) << "no timer before the first report";
  platform::log::CaptureSink capture;
  // A second start must leave the running trigger as it is: no further call to the delegate, just
  // a log line.
  trigger->startWithDelegate(delegate);
  EXPECT_EQ(delegate->calls, 1);
  EXPECT_TRUE(capture.contains("yot : Communications Trigger already started"));

  auto fresh = OVNYotCommunicationsTrigger::init(clock);
  // An empty weak pointer is what the trigger would see of an owner that is already gone. It has
  // to refuse and stay unstarted, since there is nobody to call.
  fresh->startWithDelegate(std::weak_ptr<Counter>());
  EXPECT_FALSE(fresh->started());
  EXPECT_TRUE(capture.contains(
      "yot : Communications Trigger tried to start with nil delegate.  Can't start."));
}

TEST_F(TriggerTest, FirstErrorBacksOffWithJitterBetweenBothExtremes) {
  struct Case {
    bool jitter;
    std::uint32_t random;
    double expected;
  };
  // The first error doubles the interval of 20 to 40, and jitter adds a share of that, the random
  // number over 2^29, cut to whole seconds. So 2^28 adds half, 40 + 20 = 60, and 2^29 - 1 adds
  // just under 40, which is cut to 39 and gives 79.
  for (const Case& c : {Case{false, 0, 40}, Case{true, 0, 40}, Case{true, (1u << 29) - 1, 79},
                        Case{true, 1u << 28, 60}}) {
    SCOPED_TRACE(::testing::Message() << c.jitter << " " << c.random);
    // Stopping clears the error count, so the error in each round is a first one. Without the
    // restart the second case would already expect 80 as its base.
    trigger->stop();
    trigger->startWithDelegate(delegate);
    trigger->setUseJitter(c.jitter);
    clock->randoms = {c.random};
    trigger->reportError();
    EXPECT_EQ(trigger->errorCount(), 1u);
    EXPECT_EQ(trigger->timingPhase(), OVNYotTimingPhaseBackoff);
    EXPECT_DOUBLE_EQ(ahead(), c.expected);
  }
}

TEST_F(TriggerTest, TicksFireOnlyOnceTheNextTimeIsWithinOneSecond) {
  trigger->setUseJitter(false);
  trigger->reportError();  // 40 s ahead, ticks every 20 s
  // The timer ticks at the plain interval of 20 even though the next trigger is 40 away. Back-off
  // works by letting ticks pass without a call, not by stretching the timer.
  auto timer = clock->live().at(0);
  EXPECT_DOUBLE_EQ(timer->period(), 20);
  const int before = delegate->calls;
  clock->advance(20);
  EXPECT_EQ(delegate->calls, before) << "first tick: still 20 s to go";
  clock->advance(20);
  EXPECT_EQ(delegate->calls, before + 1) << "second tick, 40 s after the report";
  clock->advance(20);
  EXPECT_EQ(delegate->calls, before + 2) << "every tick fires until a report";

  // The one-second allowance: 0.5 s ahead fires, 1.5 s ahead waits.
  trigger->reportSuccess();
  // Sets the time directly and calls callTrigger by hand, so the one-second allowance is tested
  // apart from the timer's ticks.
  clock->media = trigger->nextTriggerTime() - 0.5;
  trigger->callTrigger();
  EXPECT_EQ(delegate->calls, before + 3);
  clock->media = trigger->nextTriggerTime() - 1.5;
  trigger->callTrigger();
  EXPECT_EQ(delegate->calls, before + 3);
}

TEST_F(TriggerTest, BackOffGrowsToTheMaximumAndTheCountStopsAt31) {
  trigger->setUseJitter(false);
  // The interval of 20 is doubled once per error: the eighth gives 20 * 256 = 5120, and the ninth
  // would give 10240 but is held at the maximum of 7200.
  const double expected[] = {40, 80, 160, 320, 640, 1280, 2560, 5120, 7200, 7200};
  for (double e : expected) {
    trigger->reportError();
    EXPECT_DOUBLE_EQ(ahead(), e) << trigger->errorCount();
  }
  // Ten errors from the loop and thirty more make forty, yet the count stays at 31. The cap keeps
  // the power of two within range however long the errors go on.
  for (int i = 0; i < 30; ++i) trigger->reportError();
  EXPECT_EQ(trigger->errorCount(), 31u);
  EXPECT_DOUBLE_EQ(ahead(), 7200);

  // A huge interval or maximum never overflows: the product is capped, the jitter saturates.
  trigger->setInterval(std::numeric_limits<std::uint64_t>::max() / 2);
  trigger->setMaxBackoffTime(std::numeric_limits<std::uint64_t>::max());
  trigger->setUseJitter(true);
  clock->randoms = {(1u << 29) - 1};
  // Uses up the single scripted random number, so the applyJitterTo call that follows runs with 0
  // and must return its argument unchanged.
  trigger->reportError();
  EXPECT_EQ(trigger->applyJitterTo(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max())
      << "random 0 leaves the value";
  clock->randoms = {(1u << 29) - 1};
  // With the largest random number the sum would pass the top of the 64-bit range; it has to stay
  // at the maximum, because a wrapped value would bring the next trigger close instead of far
  // away.
  EXPECT_EQ(trigger->applyJitterTo(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(ahead(), 1e18);
}

TEST_F(TriggerTest, CooldownAfterErrorsKeepsCountingUntilItExpires) {
  trigger->setUseJitter(false);
  trigger->reportError();
  // A success after an error does not clear the count; it returns to the plain interval and starts
  // a cooldown of 300 seconds.
  trigger->reportSuccess();
  EXPECT_EQ(trigger->timingPhase(), OVNYotTimingPhaseCooldown);
  EXPECT_DOUBLE_EQ(ahead(), 20) << "no jitter after a success";
  auto cooldown = trigger->cooldownTimer();
  ASSERT_TRUE(cooldown);
  EXPECT_DOUBLE_EQ(cooldown->fireTime() - clock->media, 300);
  trigger->reportSuccess();
  EXPECT_EQ(trigger->cooldownTimer(), cooldown) << "a running cooldown is not restarted";

  // Error during the cooldown: back to Backoff from the current count.
  trigger->reportError();
  // The count went on from 1, since the success in between had not cleared it. That is why the
  // wait is 20 * 4 = 80 and not 40 again.
  EXPECT_EQ(trigger->errorCount(), 2u);
  EXPECT_FALSE(cooldown->isValid());
  EXPECT_DOUBLE_EQ(ahead(), 80);

  // Success, then the whole cooldown without errors: Polling, count cleared.
  trigger->reportSuccess();
  // The error had ended the first cooldown, so this success started a new one, and 300 seconds
  // bring just that one to its end. The next error then counts as the first again.
  clock->advance(300);
  EXPECT_EQ(trigger->timingPhase(), OVNYotTimingPhasePolling);
  EXPECT_EQ(trigger->errorCount(), 0u);
  trigger->reportError();
  EXPECT_EQ(trigger->errorCount(), 1u);
}

TEST_F(TriggerTest, ResetIntervalTakesEffectAtTheNextReportAndZeroNeverSpins) {
  trigger->setUseJitter(false);
  trigger->reportSuccess();
  auto running = clock->live().at(0);
  // The change is queued even though the test runs on the main thread, so the old interval of 20
  // must still be visible until the queue is drained.
  trigger->resetIntervalTo(50);
  EXPECT_EQ(trigger->interval(), 20u) << "queued on the main queue";
  drainMain();
  EXPECT_EQ(trigger->interval(), 50u);
  EXPECT_EQ(trigger->pollingInterval(), 50u);
  EXPECT_DOUBLE_EQ(running->period(), 20) << "a running timer keeps its period";
  // The report is what replaces the timer: the old one becomes invalid and a new one with a period
  // of 50 takes its place.
  trigger->reportSuccess();
  EXPECT_FALSE(running->isValid());
  EXPECT_DOUBLE_EQ(ahead(), 50);
  EXPECT_DOUBLE_EQ(clock->live().at(0)->period(), 50);

  trigger->resetIntervalTo(0);
  drainMain();
  trigger->reportSuccess();
  auto timer = clock->live().at(0);
  EXPECT_DOUBLE_EQ(timer->period(), 1) << "a zero period ticks once a second";
  const int before = delegate->calls;
  clock->advance(10);
  // With an interval of 0 the next trigger time is already reached, so each of the ten one-second
  // ticks calls the delegate. The lower limit on the period keeps this from turning into a busy
  // loop.
  EXPECT_EQ(delegate->calls, before + 10);
}

TEST_F(TriggerTest, StopEndsTimersAndReportsOnAStoppedTriggerAreIgnored) {
  trigger->setUseJitter(false);
  trigger->reportError();
  trigger->reportSuccess();
  trigger->setMaxBackoffTime(500);
  trigger->stop();
  EXPECT_TRUE(clock->live().empty());
  EXPECT_FALSE(trigger->started());
  EXPECT_EQ(trigger->errorCount(), 0u);
  EXPECT_EQ(trigger->timingPhase(), OVNYotTimingPhasePolling);
  EXPECT_EQ(trigger->maxBackoffTime(), 500u) << "settings stay";

  platform::log::CaptureSink capture;
  // Kept so that the comparison below can show that neither report moved the next trigger time;
  // the log lines alone would not prove that.
  const double next = trigger->nextTriggerTime();
  trigger->reportError();
  trigger->reportSuccess();
  EXPECT_EQ(trigger->nextTriggerTime(), next);
  EXPECT_TRUE(capture.contains(
      "yot : Error to the Communications Trigger reported on unstarted communications trigger. "
      "Ignoring..."));
  EXPECT_TRUE(capture.contains(
      "yot : Success reported to the Communications Trigger on unstarted communications "
      "trigger. Ignoring..."));
  EXPECT_STREQ(timingPhaseToDiagnosticString(7), "Unknown");
}

}  // namespace
