/*
 * Decides when a client's next cycle is due and calls its delegate then. Starting calls the
 * delegate at once but sets no timer; each later cycle depends on the delegate's owner reporting
 * success or error, which computes nextTriggerTime_ and installs a fresh trigger timer. That timer
 * ticks at the polling interval, and callTrigger() compares each tick with nextTriggerTime_, so
 * long waits span several ticks. Errors move the phase to Backoff, the next success to Cooldown,
 * and an undisturbed cooldown back to Polling. Timers and delegate have separate mutexes, neither
 * of which is held while the delegate runs.
 */
#include "YotClient/OVNYotCommunicationsTrigger.h"

#include <limits>

#include "foundation/OrvaneDiagnostics.h"
#include "platform/dispatch/Queue.h"

namespace {
constexpr const char* kTag = "yot";
}

const char* timingPhaseToDiagnosticString(std::int64_t phase) {
  switch (phase) {
    case OVNYotTimingPhasePolling:
      return "Polling";
    case OVNYotTimingPhaseBackoff:
      return "Backoff";
    case OVNYotTimingPhaseCooldown:
      return "Cooldown";
    default:
      return "Unknown";
  }
}

std::shared_ptr<OVNYotCommunicationsTrigger> OVNYotCommunicationsTrigger::init(
    std::shared_ptr<OVNYotClock> clock) {
  std::shared_ptr<OVNYotCommunicationsTrigger> trigger(new OVNYotCommunicationsTrigger());
  // A null clock falls back to the system clock, so the other methods can use clock_ unchecked.
  trigger->clock_ = clock ? std::move(clock) : OVNYotClock::system();
  return trigger;
}

std::shared_ptr<OVNYotTimer> OVNYotCommunicationsTrigger::cooldownTimer() const {
  std::lock_guard lock(timersMutex_);
  return cooldownTimer_;
}

std::shared_ptr<OVNYotTimer> OVNYotCommunicationsTrigger::triggerTimer() const {
  std::lock_guard lock(timersMutex_);
  return triggerTimer_;
}

// Runs inline when already on the main queue, because a sync onto the current queue would
// deadlock. Since the call returns after the block has run, the callers' lambdas can capture a
// plain this.
void OVNYotCommunicationsTrigger::onMain(const std::function<void()>& block) {
  auto main = platform::dispatch::Queue::main();
  if (main->isCurrent()) {
    block();
  } else {
    main->sync(block);
  }
}

void OVNYotCommunicationsTrigger::startWithDelegate(
    std::weak_ptr<OVNYotCommunicationsTriggerDelegate> delegate) {
  // The strong reference keeps the delegate alive through the first triggerHandler() call below.
  auto strong = delegate.lock();
  if (!strong) {
    OrvaneDiagnostics(kTag,
                      "Communications Trigger tried to start with nil delegate.  Can't start.");
    return;
  }
  if (started_) {
    OrvaneDiagnostics(kTag, "Communications Trigger already started");
    return;
  }
  OrvaneDiagnostics(kTag, "Starting communications trigger...");
  // Must be set before the delegate is called: a handler that reports its outcome straight away
  // would otherwise be ignored as unstarted.
  started_ = true;
  {
    std::lock_guard lock(delegateMutex_);
    delegate_ = delegate;
  }
  strong->triggerHandler(*this);
}

void OVNYotCommunicationsTrigger::reportSuccess() {
  onMain([this] { reportSuccessOnMainRunLoop(); });
}

void OVNYotCommunicationsTrigger::reportError() {
  onMain([this] { reportErrorOnMainRunLoop(); });
}

void OVNYotCommunicationsTrigger::resetIntervalTo(std::uint64_t seconds) {
  // The weak reference lets the trigger be destroyed while the block is queued. A running timer
  // keeps its period; the new values take effect with the next report.
  std::weak_ptr<OVNYotCommunicationsTrigger> weak = weak_from_this();
  platform::dispatch::Queue::main()->async([weak, seconds] {
    if (auto self = weak.lock()) {
      self->interval_ = seconds;
      self->pollingInterval_ = seconds;
    }
  });
}

void OVNYotCommunicationsTrigger::stop() {
  OrvaneDiagnostics(kTag, "Stopping Communications Trigger...");
  std::shared_ptr<OVNYotTimer> trigger, cooldown;
  {
    // Takes the timers out under the lock and invalidates them after releasing it. The configured
    // intervals survive a stop, while phase and error count start afresh.
    std::lock_guard lock(timersMutex_);
    trigger = std::move(triggerTimer_);
    cooldown = std::move(cooldownTimer_);
  }
  if (trigger) trigger->invalidate();
  if (cooldown) cooldown->invalidate();
  {
    std::lock_guard lock(delegateMutex_);
    delegate_.reset();
  }
  timingPhase_ = OVNYotTimingPhasePolling;
  started_ = false;
  errorCount_ = 0;
}

// Scales the value by a random factor from 1 up to, but not including, 2, expressed in units of
// 1/2^29. With value 40 and r = 2^28 the result is 60. The product is formed in 128 bits because
// it can exceed 64.
std::uint64_t OVNYotCommunicationsTrigger::applyJitterTo(std::uint64_t value) {
  if (!useJitter_) return value;
  const unsigned __int128 r = clock_->random29() & ((1u << 29) - 1);
  const unsigned __int128 product = static_cast<unsigned __int128>(value) * ((1u << 29) + r);
  const unsigned __int128 result = product >> 29;
  // A value near the top of the range cannot grow past what the type holds.
  return result > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(result);
}

// Callers must set nextTriggerTime_ first. The period is the polling interval and not the computed
// delay: with interval 20 and a delay of 47 set at time 100, ticks at 120 and 140 wait and the
// tick at 160 fires.
void OVNYotCommunicationsTrigger::replaceTriggerTimer() {
  // A zero period would make the timer spin: it ticks at least once a second.
  const std::uint64_t period = std::max<std::uint64_t>(pollingInterval_, kMinimumTimerPeriod);
  // A weak reference keeps the timer from prolonging the trigger's life.
  std::weak_ptr<OVNYotCommunicationsTrigger> weak = weak_from_this();
  auto timer = clock_->scheduleTimer(static_cast<double>(period), true, [weak] {
    if (auto self = weak.lock()) self->callTrigger();
  });
  std::shared_ptr<OVNYotTimer> old;
  {
    std::lock_guard lock(timersMutex_);
    old = std::exchange(triggerTimer_, timer);
  }
  if (old) old->invalidate();
}

void OVNYotCommunicationsTrigger::reportErrorOnMainRunLoop() {
  if (!started_) {
    OrvaneDiagnostics(kTag,
                      "Error to the Communications Trigger reported on unstarted communications "
                      "trigger. Ignoring...");
    return;
  }
  OrvaneDiagnostics(kTag, "Reporting Error to the Communications Trigger");
  // Stops counting at 31, which bounds the shift below.
  if (errorCount_ <= 30) {
    ++errorCount_;
    OrvaneDiagnostics(kTag, "Increasing Error Count to %lu",
                      static_cast<unsigned long>(errorCount_.load()));
  }
  // The cooldown must be cancelled here, or its expiry would clear the count and return to Polling
  // in the middle of the back-off. The count is kept, so an error after three earlier ones and a
  // success waits 20 x 2^4 = 320 seconds before jitter.
  if (timingPhase_ == OVNYotTimingPhaseCooldown) {
    OrvaneDiagnostics(kTag, "Invalidating Cooldown Timer");
    std::shared_ptr<OVNYotTimer> cooldown;
    {
      std::lock_guard lock(timersMutex_);
      cooldown = std::move(cooldownTimer_);
    }
    if (cooldown) cooldown->invalidate();
  }
  timingPhase_ = OVNYotTimingPhaseBackoff;
  const std::uint64_t interval = interval_;
  const std::uint64_t factor = std::uint64_t{1} << errorCount_;
  std::uint64_t delay = 0;
  // interval x 2^errorCount, unless it exceeds the maximum or the type.
  if (__builtin_mul_overflow(interval, factor, &delay) || delay > maxBackoffTime_) {
    OrvaneDiagnostics(kTag, "Setting interval to maximum backoff time");
    delay = maxBackoffTime_;
  }
  delay = applyJitterTo(delay);
  OrvaneDiagnostics(kTag, "Scheduling trigger during Backoff phase for %lu seconds",
                    static_cast<unsigned long>(delay));
  nextTriggerTime_ = clock_->mediaTime() + static_cast<double>(delay);
  replaceTriggerTimer();
}

void OVNYotCommunicationsTrigger::reportSuccessOnMainRunLoop() {
  if (!started_) {
    OrvaneDiagnostics(kTag,
                      "Success reported to the Communications Trigger on unstarted communications "
                      "trigger. Ignoring...");
    return;
  }
  OrvaneDiagnostics(kTag, "Reporting Success to the Communications Trigger");
  // A success in Polling or Cooldown leaves the phase alone and does not restart a running
  // cooldown. The error count is also kept here; it is cleared when the cooldown expires or on
  // stop().
  if (timingPhase_ == OVNYotTimingPhaseBackoff) {
    timingPhase_ = OVNYotTimingPhaseCooldown;
    // Held to the end of this block only, since cooldownTimer() below locks the same non-recursive
    // mutex.
    std::lock_guard lock(timersMutex_);
    // An expired timer stays in the member after cooldownExpired(), so a non-null pointer alone
    // does not mean a cooldown is running.
    if (!cooldownTimer_ || !cooldownTimer_->isValid()) {
      std::weak_ptr<OVNYotCommunicationsTrigger> weak = weak_from_this();
      cooldownTimer_ =
          clock_->scheduleTimer(static_cast<double>(cooldownTime_.load()), false, [weak] {
            if (auto self = weak.lock()) self->cooldownExpired();
          });
    }
  }
  const std::uint64_t interval = interval_;
  OrvaneDiagnostics(kTag, "Scheduling trigger during %@ phase for %lu seconds",
                    std::string(timingPhaseToDiagnosticString(timingPhase_)),
                    static_cast<unsigned long>(interval));
  if (timingPhase_ == OVNYotTimingPhaseCooldown) {
    auto cooldown = cooldownTimer();
    const double left = cooldown ? cooldown->fireTime() - clock_->mediaTime() : 0.0;
    OrvaneDiagnostics(kTag, "%g seconds left in Cooldown", left);
  }
  nextTriggerTime_ = clock_->mediaTime() + static_cast<double>(interval);
  replaceTriggerTimer();
}

void OVNYotCommunicationsTrigger::cooldownExpired() {
  OrvaneDiagnostics(kTag, "Cooldown Expired, Error Count cleared");
  timingPhase_ = OVNYotTimingPhasePolling;
  errorCount_ = 0;
}

void OVNYotCommunicationsTrigger::callTrigger() {
  // The added second lets a tick fire slightly early: with next at 140, a tick at 139.5 fires
  // instead of waiting another full period.
  const double now = clock_->mediaTime() + 1;
  const double next = nextTriggerTime_;
  if (next < now) {
    OrvaneDiagnostics(kTag, "Communications trigger firing.");
    std::shared_ptr<OVNYotCommunicationsTriggerDelegate> delegate;
    {
      // The lock ends before the handler is called, because the handler may call stop(), which
      // takes this mutex. Firing leaves nextTriggerTime_ unchanged, so later ticks fire again
      // until a report sets a new time.
      std::lock_guard lock(delegateMutex_);
      delegate = delegate_.lock();
    }
    if (delegate) delegate->triggerHandler(*this);
  } else {
    // The final + 1 undoes the second added to now: at time 120 with next at 140, this is 140 -
    // 121 + 1 = 20.
    const auto wait = static_cast<long long>(next) - static_cast<long long>(now) + 1;
    OrvaneDiagnostics(kTag, "Communications trigger waiting for %lu seconds.",
                      static_cast<unsigned long>(wait));
  }
}
