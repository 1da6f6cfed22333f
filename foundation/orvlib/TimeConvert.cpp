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

void SleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace orvlib::time
