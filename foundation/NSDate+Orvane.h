#pragma once

// The date forms the product exchanges: log and audit time stamps, RFC 3339 for the management
// service, Windows FILETIME numbers, POSIX time records, and small tests relative to now.
// Patterns are Unicode date-format patterns (ICU). "System time zone" is the host's zone read
// afresh (TZ, then /etc/localtime); "default" is the process's default zone; "current" locale is
// the process's default locale.
//
// The operations that depend on the current time take `now` as a last argument, defaulting to
// the clock, so that callers and tests can fix it.

#include <sys/time.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.h"

namespace NSDate {

using platform::foundation::Date;

// A date formatter: a pattern (or the medium date and time styles) in a time zone and a locale.
// Safe to use from several threads at once.
class Formatter {
 public:
  // `timeZone`: an ICU zone id ("UTC", "GMT", "Europe/Berlin"); empty for the default zone.
  // `locale`: an ICU locale id ("en_US_POSIX"); empty for the current locale. A pattern that
  // ICU refuses gives a formatter that formats and parses nothing.
  Formatter(std::string pattern, std::string timeZone, std::string locale);
  // Medium date style and medium time style, default zone, current locale.
  static std::shared_ptr<Formatter> mediumStyle();
  ~Formatter();
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  const std::string& dateFormat() const { return pattern_; }
  // The id of the formatter's zone ("UTC", "America/New_York").
  std::string timeZoneName() const;

  // Nothing when the formatter is unusable or the date cannot be formatted.
  std::optional<std::string> stringFromDate(const Date& date) const;
  // The whole text parsed with the pattern (strictly); nothing when it does not parse.
  std::optional<Date> dateFromString(std::string_view text) const;

 private:
  struct Impl;
  Formatter(std::string pattern, std::unique_ptr<Impl> impl);
  std::string pattern_;
  mutable std::mutex mutex_;  // ICU formatters keep a calendar that formatting changes
  std::unique_ptr<Impl> impl_;
};

// The id of the host's time zone, read afresh.
std::string systemTimeZoneName();

// Formatters. The scan-log and zel-log ones are new on every call, in the system time zone; the
// audit and RFC 3339 ones are shared and made on first use.
std::shared_ptr<Formatter> scanLogDateFormatter();     // "yyyy-MM-dd HH:mm:ss ZZ"
std::shared_ptr<Formatter> zelLogDateFormatter();      // "yyyy'-'MM'-'dd' 'HH':'mm':'ss Z'"
std::shared_ptr<Formatter> auditTimestampFormatter();  // "yyyy-MM-dd HH:mm:ss.SSS", default zone
std::shared_ptr<Formatter> rfc3339DateFormatter();     // GMT, "en_US_POSIX"

// Time stamps; the empty text when formatting gives nothing.
std::string scanLogTimestamp(const Date& date);
std::string zelLogTimestamp(const Date& date);
std::string auditRecordTimestamp(const Date& date);
// Whole milliseconds, six fraction digits, "Z": 2024-05-06T07:08:09.123000Z.
std::string rfc3339FormattedString(const Date& date);
// "yyyy-MM-dd" in the default zone.
std::string vexuLogFormattedDateString(const Date& date);
std::string mediumStyleFormattedDate(const Date& date);

std::optional<Date> dateFromZelLogTimestamp(std::string_view text);
std::optional<Date> dateFromRFC3339FormattedString(std::string_view text);
// The date in UTC with the caller's pattern ("en_US_POSIX"); empty for a pattern ICU refuses.
std::string timestampAsUTC(const Date& date, const std::string& format);

// Seconds from the date to now (positive for past dates).
double deltaUntilNow(const Date& date, const Date& now = Date::now());
// True when now minus the date is above 0 and below 86400 seconds.
bool in24Hours(const Date& date, const Date& now = Date::now());
// True when the date's calendar day (default zone) lies before today's.
bool hasPassedMidnight(const Date& date, const Date& now = Date::now());

// FILETIME: 100-nanosecond intervals since 1601-01-01 00:00 UTC.
inline constexpr long long kFiletimeEpochOffset = 116444736000000000LL;
inline constexpr long long kFiletimeIntervalsPerSecond = 10000000LL;

// Decimal FILETIME of the date; "0" for none. Dates before 1601 give "0"; dates past the
// 64-bit range give its largest value.
std::string dateToFiletimeString(const std::optional<Date>& date);
// The date of a decimal FILETIME (leading blanks and a sign allowed; no digits reads as 0).
// Values before 1970 give dates before 1970.
Date filetimeStringToDate(std::string_view text);

// The instant of a timeval / timespec (nanoseconds truncated to microseconds). Records that are
// not normalised (negative or too large microseconds) count as their total.
Date dateWithTimeval(const timeval& value);
Date dateWithTimespec(const timespec& value);

}  // namespace NSDate
