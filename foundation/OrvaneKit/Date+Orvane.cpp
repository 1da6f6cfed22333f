/*
 * Formats dates, looks up weekdays and does calendar arithmetic through ICU. The date value counts
 * seconds since 1970 and ICU counts milliseconds, hence the recurring factor of 1000. Both text
 * functions end in one formatting helper, while the two calendar functions build a new calendar in
 * the system zone when they need one and report failure as an empty optional.
 */
#include "foundation/OrvaneKit/Date+Orvane.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/foundation/DateFormat.h"

namespace OrvaneKit::Date {

namespace {

using FDate = platform::foundation::Date;

std::string format(const FDate& date, const std::string& pattern, const icu::TimeZone& zone) {
  auto formatter =
      platform::foundation::makeDateFormat(pattern, zone, icu::Locale::getDefault(), {true, true});
  // A pattern that yields no formatter gives an empty string, so callers get no separate error.
  if (!formatter) return {};
  icu::UnicodeString text;
  formatter->format(date.timeIntervalSince1970() * 1000.0, text);
  return platform::foundation::toUTF8(text);
}

}  // namespace

std::optional<Weekday> weekdayFromRawValue(std::int64_t rawValue) {
  // The range is checked before the cast, since casting 0 or 8 would produce a Weekday that has no
  // enumerator.
  if (rawValue < 1 || rawValue > 7) return std::nullopt;
  return static_cast<Weekday>(rawValue);
}

std::optional<Weekday> getWeekdayFromString(const std::string& string) {
  static constexpr std::array<std::pair<const char*, Weekday>, 7> names{{
      {"monday", Weekday::monday},
      {"tuesday", Weekday::tuesday},
      {"wednesday", Weekday::wednesday},
      {"thursday", Weekday::thursday},
      {"friday", Weekday::friday},
      {"saturday", Weekday::saturday},
      {"sunday", Weekday::sunday},
  }};
  std::string lower = string;
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes of non-ASCII text can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [name, day] : names)
    if (lower == name) return day;
  return std::nullopt;
}

std::string timestampUTCWithFormat(const FDate& date, const std::string& format) {
  std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::createTimeZone("UTC"));
  // ICU answers an ID it cannot resolve with its unknown zone, not with null, so this comparison
  // detects that case and the system zone takes over.
  if (*utc == icu::TimeZone::getUnknown()) utc = platform::foundation::systemTimeZone();
  // The qualification is needed: the parameter `format` hides the helper of the same name.
  return Date::format(date, format, *utc);
}

std::string osqueryDateString(const FDate& date) {
  return format(date, "E MMM d HH:mm:ss yyyy zzz", *platform::foundation::systemTimeZone());
}

std::optional<FDate> dateMatchingPrevious(Weekday weekday, std::int64_t hour, std::int64_t minute,
                                          const FDate& relativeTo) {
  // Checking the 64-bit values here also keeps the later casts to int lossless.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  double reference = relativeTo.timeIntervalSince1970() * 1000.0;
  if (!std::isfinite(reference)) return std::nullopt;

  auto zone = platform::foundation::systemTimeZone();
  auto calendar = platform::foundation::gregorianCalendar(*zone);
  if (!calendar) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // Rounding down, not toward zero, keeps dates before 1970 on their own day: -0.5 ms becomes -1,
  // not 0. The comparison in the loop still uses the unrounded reference.
  calendar->setTime(std::floor(reference), status);
  int year = calendar->get(UCAL_EXTENDED_YEAR, status);
  int month = calendar->get(UCAL_MONTH, status);
  int day = calendar->get(UCAL_DATE, status);
  int weekdayNow = calendar->get(UCAL_DAY_OF_WEEK, status);
  // ICU calls do nothing once the status holds a failure, so one check covers the whole group
  // above.
  if (U_FAILURE(status)) return std::nullopt;

  // Of the wall times on this weekday, the one on the reference's own day or the latest
  // earlier one, then a week further back while it is not before the reference.
  calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  // Weekday shares ICU's numbering from Sunday = 1. With a Wednesday (4) reference, Monday (2)
  // gives 2 days back and Friday (6) gives (4 - 6 + 7) % 7 = 5; Wednesday itself gives 0.
  int back = (weekdayNow - static_cast<int>(weekday) + 7) % 7;
  for (int week = 0; week < 3; ++week) {
    // Clearing drops seconds, milliseconds and the fields left from the previous pass, so the
    // candidate falls on the full minute.
    calendar->clear();
    calendar->set(UCAL_EXTENDED_YEAR, year);
    calendar->set(UCAL_MONTH, month);
    // The day may be zero or negative; a lenient calendar carries it into the month before. From
    // Wednesday 3 March 2021, Friday is day -2, which resolves to 26 February.
    calendar->set(UCAL_DATE, day - back - 7 * week);
    calendar->set(UCAL_HOUR_OF_DAY, static_cast<int>(hour));
    calendar->set(UCAL_MINUTE, static_cast<int>(minute));
    UDate candidate = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    // The comparison is strict: for a reference of Wednesday 10:00, asking for Wednesday 10:00
    // moves on to the week before, while 09:00 is accepted on the same day.
    if (candidate < reference) return FDate::dateWithTimeIntervalSince1970(candidate / 1000.0);
  }
  return std::nullopt;
}

std::optional<FDate> dateByAdding(const FDate& date, std::int64_t amount,
                                  CalendarComponent component) {
  // Nanoseconds bypass the calendar, which has no such field, and so also the 32-bit limit below:
  // 5,000,000,000 is simply 5 seconds.
  if (component == CalendarComponent::nanosecond)
    return date.dateByAddingTimeInterval(static_cast<double>(amount) / 1e9);
  // ICU's add() takes a 32-bit amount, so a larger one is refused here instead of being narrowed
  // to a different number.
  if (amount < std::numeric_limits<int32_t>::min() || amount > std::numeric_limits<int32_t>::max())
    return std::nullopt;

  UCalendarDateFields field = UCAL_DATE;
  switch (component) {
    case CalendarComponent::year:
      field = UCAL_EXTENDED_YEAR;
      break;
    case CalendarComponent::month:
      field = UCAL_MONTH;
      break;
    case CalendarComponent::weekOfYear:
      field = UCAL_WEEK_OF_YEAR;
      break;
    case CalendarComponent::day:
      field = UCAL_DATE;
      break;
    case CalendarComponent::hour:
      field = UCAL_HOUR_OF_DAY;
      break;
    case CalendarComponent::minute:
      field = UCAL_MINUTE;
      break;
    case CalendarComponent::second:
      field = UCAL_SECOND;
      break;
    case CalendarComponent::nanosecond:
      break;
  }

  // ICU works in whole milliseconds; the fraction below is carried past it.
  double milliseconds = date.timeIntervalSince1970() * 1000.0;
  if (!std::isfinite(milliseconds)) return std::nullopt;
  // For -0.25 ms the whole part is -1 and the fraction 0.75, so the fraction is never negative and
  // adding it back restores the value.
  double whole = std::floor(milliseconds);
  double fraction = milliseconds - whole;

  auto zone = platform::foundation::systemTimeZone();
  auto calendar = platform::foundation::gregorianCalendar(*zone);
  if (!calendar) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  calendar->setTime(whole, status);
  // Years and months pin the day to the target month, so 31 January plus one month is the last day
  // of February. Days and weeks keep the wall-clock time across a daylight-saving change, whereas
  // hours and smaller units add elapsed time.
  calendar->add(field, static_cast<int32_t>(amount), status);
  UDate result = calendar->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return FDate::dateWithTimeIntervalSince1970((result + fraction) / 1000.0);
}

}  // namespace OrvaneKit::Date
