#include "platform/dispatch/Time.h"

namespace platform::dispatch {

Time dispatchTime(Time base, std::chrono::nanoseconds delta) {
  if (base == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  const Time from = base == DISPATCH_TIME_NOW ? Clock::now() : base;
  const auto since = from.time_since_epoch();
  if (delta > std::chrono::nanoseconds::zero() && since > Time::duration::max() - delta) {
    return DISPATCH_TIME_FOREVER;
  }
  const auto moved = since + delta;
  // Never answer the NOW marker (or earlier) for a real point in time.
  if (moved <= Time::duration::zero()) return Time(std::chrono::nanoseconds(1));
  return Time(moved);
}

Time deadlineFromDate(std::chrono::system_clock::time_point date) {
  const auto now = std::chrono::system_clock::now();
  if (date == std::chrono::system_clock::time_point::max()) return DISPATCH_TIME_FOREVER;
  if (date <= now) return Clock::now();
  // Subtract in a wide type: distant-future dates must not overflow.
  const auto left = std::chrono::duration<long double, std::nano>(date - now);
  return dispatchTime(DISPATCH_TIME_NOW, left);
}

}  // namespace platform::dispatch
