/*
 * Converts through gmtime_r() and timegm(), so the local time zone plays no part; the chrono forms
 * reduce to the whole-second forms.
 */
#include "foundation/orvlib/TimeConvert.h"

#include <thread>

#include "foundation/orvlib/StringUtils.h"

namespace orvlib::time {

std::tm TimeConvert::TimeToStdTm(std::int64_t seconds) {
  std::tm result{};
  const std::time_t value = static_cast<std::time_t>(seconds);
  if (::gmtime_r(&value, &result) == nullptr) {
    orvlib::string::ThrowSystemError("gmtime_r failed");
  }
  return result;
}

std::int64_t TimeConvert::StdTmToTime(const std::tm& time) {
  std::tm copy = time;
  return static_cast<std::int64_t>(::timegm(&copy));
}

std::tm TimeConvert::ChronoTimePointToStdTm(std::chrono::system_clock::time_point time) {
  // floor() rounds towards the past before the epoch too: -0.5 s becomes -1, where duration_cast
  // would give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return TimeToStdTm(static_cast<std::int64_t>(seconds));
}

std::chrono::system_clock::time_point TimeConvert::StdTmToChronoTimePoint(const std::tm& time) {
  return std::chrono::system_clock::time_point{std::chrono::seconds{StdTmToTime(time)}};
}

void SleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace orvlib::time
