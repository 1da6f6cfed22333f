/*
 * Converts between double seconds since 1970 and the system clock, and prints a date as UTC text.
 */
#include "platform/foundation/Date.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace platform::foundation {

Date Date::now() { return fromTimePoint(std::chrono::system_clock::now()); }

Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  return Date(duration<double>(tp.time_since_epoch()).count());
}

TimeInterval Date::timeIntervalSinceNow() const { return seconds_ - now().seconds_; }

std::chrono::system_clock::time_point Date::timePoint() const {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(duration<double>(seconds_)));
}

std::string Date::description() const {
  // Rounding down, not toward zero, keeps dates before 1970 right: -0.5 becomes -1, printed as
  // 1969-12-31 23:59:59 +0000.
  double whole = std::floor(seconds_);
  // Infinity and NaN pass through floor unchanged and have no integer value, so they must leave
  // before the cast to time_t.
  if (!std::isfinite(whole)) return seconds_ > 0 ? "+inf" : (seconds_ < 0 ? "-inf" : "nan");
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "(invalid date)";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace platform::foundation
