#pragma once
// Seconds since the epoch to and from broken-down UTC time; a sleep the library's retries share.

#include <chrono>
#include <cstdint>
#include <ctime>

namespace orvlib::time {

namespace TimeConvert {

// Throws a system error "gmtime_r failed" when the time cannot be represented.
std::tm TimeToStdTm(std::int64_t seconds);

// timegm on a copy, so the caller's structure is not normalised; -1 passes through unchecked.
std::int64_t StdTmToTime(const std::tm& time);
// Broken-down UTC time of the time point, truncated to whole seconds; throws a system error
// "gmtime_r failed" when the time cannot be represented.
std::tm ChronoTimePointToStdTm(std::chrono::system_clock::time_point time);
// The broken-down UTC time as a system-clock time point of whole seconds.
std::chrono::system_clock::time_point StdTmToChronoTimePoint(const std::tm& time);

}  // namespace TimeConvert

void SleepFor(std::chrono::milliseconds duration);

}  // namespace orvlib::time
