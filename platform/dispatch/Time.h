#pragma once

// Deadlines of the dispatch layer: points on the monotonic clock, so that a change of the wall
// clock never shortens or stretches a wait. DISPATCH_TIME_NOW as a base means "now"; as a deadline
// it has always passed. DISPATCH_TIME_FOREVER never passes.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace platform::dispatch {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

inline constexpr Time DISPATCH_TIME_NOW{};
inline constexpr Time DISPATCH_TIME_FOREVER = Time::max();

// Any duration (integral or floating, e.g. seconds as a double) as nanoseconds, rounded up and
// saturated at the limits, so that "forever" as a huge double stays forever instead of wrapping.
template <class Rep, class Period>
std::chrono::nanoseconds toNanoseconds(std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double, std::nano>;
  const long double ns = std::chrono::duration_cast<Wide>(d).count();
  if (std::isnan(ns)) return std::chrono::nanoseconds::zero();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  if (ns >= static_cast<long double>(hi)) return std::chrono::nanoseconds::max();
  if (ns <= static_cast<long double>(lo)) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(ns)));
}

// `base` (DISPATCH_TIME_NOW for the current time) moved by `delta`, saturating at
// DISPATCH_TIME_FOREVER; FOREVER stays FOREVER.
Time dispatchTime(Time base, std::chrono::nanoseconds delta);

template <class Rep, class Period>
Time dispatchTime(Time base, std::chrono::duration<Rep, Period> delta) {
  return dispatchTime(base, toNanoseconds(delta));
}

// A wall-clock date as a monotonic deadline: the time left until the date, from now.
Time deadlineFromDate(std::chrono::system_clock::time_point date);

}  // namespace platform::dispatch
