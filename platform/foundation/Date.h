/*
 * Represents an instant as one double, so date arithmetic and comparison are plain floating-point
 * operations. The reference-date functions shift by the constant on the way in and out, while the
 * stored number stays on the 1970 scale. Adding or subtracting seconds gives a Date; subtracting
 * two dates gives an interval in seconds.
 */
#pragma once

#include <chrono>
#include <compare>
#include <string>

namespace platform::foundation {

// Seconds, as NSTimeInterval.
using TimeInterval = double;

// Seconds from 1970-01-01 00:00:00 UTC to the reference date 2001-01-01 00:00:00 UTC.
inline constexpr TimeInterval NSTimeIntervalSince1970 = 978307200.0;

// An instant, held as seconds since 1970 in a double (sub-microsecond precision for dates of
// this era). The default value is 1970-01-01 00:00:00 UTC.
class Date {
 public:
  constexpr Date() = default;

  static Date now();
  static constexpr Date dateWithTimeIntervalSince1970(TimeInterval seconds) {
    return Date(seconds);
  }
  static constexpr Date dateWithTimeIntervalSinceReferenceDate(TimeInterval seconds) {
    // An interval of 0 is stored as 978307200, and 60 as 978307260.
    return Date(seconds + NSTimeIntervalSince1970);
  }
  static Date fromTimePoint(std::chrono::system_clock::time_point tp);

  constexpr TimeInterval timeIntervalSince1970() const { return seconds_; }
  constexpr TimeInterval timeIntervalSinceReferenceDate() const {
    return seconds_ - NSTimeIntervalSince1970;
  }
  constexpr TimeInterval timeIntervalSinceDate(const Date& other) const {
    // Positive when this date is the later one.
    return seconds_ - other.seconds_;
  }
  TimeInterval timeIntervalSinceNow() const;
  constexpr Date dateByAddingTimeInterval(TimeInterval seconds) const {
    return Date(seconds_ + seconds);
  }
  std::chrono::system_clock::time_point timePoint() const;

  // "2001-01-01 00:00:00 +0000": whole seconds, UTC.
  std::string description() const;

  constexpr Date operator+(TimeInterval seconds) const { return Date(seconds_ + seconds); }
  constexpr Date operator-(TimeInterval seconds) const { return Date(seconds_ - seconds); }
  constexpr TimeInterval operator-(const Date& other) const { return seconds_ - other.seconds_; }
  constexpr Date& operator+=(TimeInterval seconds) {
    seconds_ += seconds;
    return *this;
  }
  constexpr Date& operator-=(TimeInterval seconds) {
    seconds_ -= seconds;
    return *this;
  }
  // The order is that of double, hence partial: a date holding NaN is neither less than, equal to
  // nor greater than any date, itself included.
  constexpr auto operator<=>(const Date&) const = default;
  constexpr bool operator==(const Date&) const = default;

 private:
  // Private, so callers must name the epoch they count from through one of the factories.
  constexpr explicit Date(TimeInterval seconds) : seconds_(seconds) {}
  TimeInterval seconds_ = 0;
};

}  // namespace platform::foundation
