#pragma once

// Operations on the platform's date value. They keep no state and may be called from any thread.
// Formatters keep the default locale, so month and weekday names follow the user's locale; "the
// system time zone" is the host's zone as the TZ variable or /etc/localtime give it, read at
// every call.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"

namespace OrvaneKit::Date {

// Weekday numbers of the Gregorian calendar (1 = Sunday).
enum class Weekday : std::int64_t {
  sunday = 1,
  monday = 2,
  tuesday = 3,
  wednesday = 4,
  thursday = 5,
  friday = 6,
  saturday = 7,
};

// The weekday of a raw value 1 to 7; nothing for any other number.
std::optional<Weekday> weekdayFromRawValue(std::int64_t rawValue);

// The weekday whose English name equals `string`, ignoring case; no abbreviations, no trimming.
std::optional<Weekday> getWeekdayFromString(const std::string& string);

// Calendar components that dateByAdding can add.
enum class CalendarComponent { year, month, weekOfYear, day, hour, minute, second, nanosecond };

// `date` formatted with the date-format pattern `format` (Unicode date-field symbols) in UTC.
std::string timestampUTCWithFormat(const platform::foundation::Date& date,
                                   const std::string& format);

// `date` as "E MMM d HH:mm:ss yyyy zzz" in the system time zone.
std::string osqueryDateString(const platform::foundation::Date& date);

// The latest date strictly before `relativeTo` that falls on `weekday` at `hour`:`minute`:00 in
// the system time zone. A wall-clock time skipped by a daylight-saving change gives the first
// time that exists after the gap; a time that occurs twice gives its first occurrence. Nothing
// for an hour outside 0-23 or a minute outside 0-59.
std::optional<platform::foundation::Date> dateMatchingPrevious(
    Weekday weekday, std::int64_t hour, std::int64_t minute,
    const platform::foundation::Date& relativeTo);

// `date` with `amount` of `component` added in the Gregorian calendar of the system time zone,
// carrying into larger components; nothing when the calendar cannot compute the date.
std::optional<platform::foundation::Date> dateByAdding(const platform::foundation::Date& date,
                                                       std::int64_t amount,
                                                       CalendarComponent component);

}  // namespace OrvaneKit::Date
