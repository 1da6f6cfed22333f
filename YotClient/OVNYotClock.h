#pragma once

// The clocks, random numbers and timers of the management client's agent pieces (trigger, token
// expiry, status lifetimes, event expiry) behind one interface, so that tests step time by hand.
// The system clock's timers run on the main queue (the main run loop).

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/foundation/Date.h"

class OVNYotTimer {
 public:
  virtual ~OVNYotTimer() = default;
  // Stops the timer for good; a timer that already stopped stays stopped.
  virtual void invalidate() = 0;
  // True until invalidated, and for a one-shot timer until it has fired.
  virtual bool isValid() const = 0;
  // The media-clock time of the next firing.
  virtual double fireTime() const = 0;
};

class OVNYotClock {
 public:
  virtual ~OVNYotClock() = default;
  // The host's monotonic seconds counter (not wall time).
  virtual double mediaTime() const = 0;
  // Wall time.
  virtual platform::foundation::Date now() const = 0;
  // A uniform random integer in [0, 2^29).
  virtual std::uint32_t random29() = 0;
  // A timer on the main run loop: first firing after `seconds`, then every `seconds` when it
  // repeats. The action runs on the main thread.
  virtual std::shared_ptr<OVNYotTimer> scheduleTimer(double seconds, bool repeats,
                                                     std::function<void()> action) = 0;

  // The host's clocks, OpenSSL's random numbers and dispatch timers on the main queue.
  static std::shared_ptr<OVNYotClock> system();
};
