#pragma once

// Paces the management client's polling cycle. The owner starts it once, reports the outcome of
// every cycle, and gets triggerHandler() whenever the next cycle is due: the polling interval
// after a success, an exponential back-off with random jitter after an error, and a cooldown after
// the first success that follows errors, during which further errors continue the back-off.
//
// State lives on the main thread: reports run there (inline when called on it, else the caller
// waits), resetIntervalTo() is queued there, and both timers fire there.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "YotClient/OVNYotClock.h"

class OVNYotCommunicationsTrigger;

class OVNYotCommunicationsTriggerDelegate {
 public:
  virtual ~OVNYotCommunicationsTriggerDelegate() = default;
  virtual void triggerHandler(OVNYotCommunicationsTrigger& trigger) = 0;
};

enum OVNYotTimingPhase : std::int64_t {
  OVNYotTimingPhasePolling = 0,
  OVNYotTimingPhaseBackoff = 1,
  OVNYotTimingPhaseCooldown = 2,
};

// "Polling", "Backoff", "Cooldown", or "Unknown".
const char* timingPhaseToDiagnosticString(std::int64_t phase);

class OVNYotCommunicationsTrigger
    : public std::enable_shared_from_this<OVNYotCommunicationsTrigger> {
 public:
  static std::shared_ptr<OVNYotCommunicationsTrigger> init(
      std::shared_ptr<OVNYotClock> clock = OVNYotClock::system());

  // An expired (nil) delegate or a started trigger: logged, nothing else. Otherwise the delegate
  // is called at once.
  void startWithDelegate(std::weak_ptr<OVNYotCommunicationsTriggerDelegate> delegate);
  void reportSuccess();
  void reportError();
  // Queued on the main queue: both `interval` and `pollingInterval` take the value.
  void resetIntervalTo(std::uint64_t seconds);
  void stop();

  // The timers' actions (public so that the owner's tests may tick by hand).
  void callTrigger();
  void cooldownExpired();
  std::uint64_t applyJitterTo(std::uint64_t value);

  bool started() const { return started_; }
  bool useJitter() const { return useJitter_; }
  void setUseJitter(bool value) { useJitter_ = value; }
  std::uint64_t interval() const { return interval_; }
  void setInterval(std::uint64_t value) { interval_ = value; }
  std::uint64_t maxBackoffTime() const { return maxBackoffTime_; }
  void setMaxBackoffTime(std::uint64_t value) { maxBackoffTime_ = value; }
  std::uint64_t cooldownTime() const { return cooldownTime_; }
  void setCooldownTime(std::uint64_t value) { cooldownTime_ = value; }
  std::uint64_t errorCount() const { return errorCount_; }
  std::uint64_t pollingInterval() const { return pollingInterval_; }
  void setPollingInterval(std::uint64_t value) { pollingInterval_ = value; }
  double nextTriggerTime() const { return nextTriggerTime_; }
  std::int64_t timingPhase() const { return timingPhase_; }
  std::shared_ptr<OVNYotTimer> cooldownTimer() const;
  std::shared_ptr<OVNYotTimer> triggerTimer() const;

  // The timer's period never goes below one second, so a zero interval cannot make it spin.
  static constexpr std::uint64_t kMinimumTimerPeriod = 1;

 private:
  OVNYotCommunicationsTrigger() = default;
  void reportSuccessOnMainRunLoop();
  void reportErrorOnMainRunLoop();
  void replaceTriggerTimer();
  void onMain(const std::function<void()>& block);

  std::shared_ptr<OVNYotClock> clock_;
  std::atomic<bool> started_{false};
  std::atomic<bool> useJitter_{true};
  std::atomic<std::uint64_t> interval_{20};
  std::atomic<std::uint64_t> maxBackoffTime_{7200};
  std::atomic<std::uint64_t> cooldownTime_{300};
  std::atomic<std::uint64_t> errorCount_{0};
  std::atomic<std::uint64_t> pollingInterval_{20};
  std::atomic<double> nextTriggerTime_{0};
  std::atomic<std::int64_t> timingPhase_{OVNYotTimingPhasePolling};
  mutable std::mutex timersMutex_;
  std::shared_ptr<OVNYotTimer> cooldownTimer_;
  std::shared_ptr<OVNYotTimer> triggerTimer_;
  std::mutex delegateMutex_;
  std::weak_ptr<OVNYotCommunicationsTriggerDelegate> delegate_;
};
