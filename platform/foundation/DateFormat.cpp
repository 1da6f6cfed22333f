/*
 * Builds ICU time zones, calendars and formatters as pointers the caller owns, turning a failed
 * ICU status into nullptr, and converts ICU text to UTF-8.
 */
#include "platform/foundation/DateFormat.h"

namespace platform::foundation {

std::unique_ptr<icu::TimeZone> systemTimeZone() {
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone());
}

std::unique_ptr<icu::GregorianCalendar> gregorianCalendar(const icu::TimeZone& zone,
                                                          const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(zone, locale, status);
  if (U_FAILURE(status)) return nullptr;
  // Moves the switch from Julian to Gregorian so far back that no usable date falls before it.
  calendar->setGregorianChange(-1e300, status);
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

std::unique_ptr<icu::SimpleDateFormat> makeDateFormat(const std::string& pattern,
                                                      const icu::TimeZone& zone,
                                                      const icu::Locale& locale,
                                                      DateFormatOptions options) {
  UErrorCode status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern),
                                                        locale, status);
  if (U_FAILURE(status)) return nullptr;
  format->setTimeZone(zone);
  if (options.prolepticGregorian) {
    // The formatter takes ownership of the calendar, hence the release. The calendar brings its
    // own zone, since it replaces the one that was given the zone above.
    if (auto calendar = gregorianCalendar(zone, locale)) format->adoptCalendar(calendar.release());
  }
  // Leniency is also held by the calendar, so this must follow the adoption to reach the new one.
  format->setLenient(options.lenient);
  return format;
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace platform::foundation
