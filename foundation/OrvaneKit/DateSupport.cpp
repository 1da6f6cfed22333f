/*
 * Wraps ICU's time zone, calendar and formatter creation so that callers receive owning pointers,
 * with null in place of an ICU error status for calendars and formatters. The formatter is given a
 * calendar from the calendar helper, so both count dates by the same rules.
 */
#include "foundation/OrvaneKit/DateSupport.h"

#include <unicode/locid.h>

namespace OrvaneKit::detail {

std::unique_ptr<icu::TimeZone> systemTimeZone() {
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone());
}

std::unique_ptr<icu::GregorianCalendar> gregorianCalendar(const icu::TimeZone& zone) {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(zone, icu::Locale::getDefault(), status);
  // The constructor reports failure only through the status; the object exists even then and must
  // not be used.
  if (U_FAILURE(status)) return nullptr;
  // Proleptic Gregorian, as the platform's calendar.
  calendar->setGregorianChange(-1e300, status);
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

std::unique_ptr<icu::SimpleDateFormat> dateFormatter(const std::string& pattern,
                                                     const icu::TimeZone& zone) {
  UErrorCode status = U_ZERO_ERROR;
  auto formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern),
                                                           icu::Locale::getDefault(), status);
  if (U_FAILURE(status)) return nullptr;
  formatter->setTimeZone(zone);
  // The formatter takes ownership, hence release(). The adopted calendar brings its own zone; the
  // zone set just before matters when no calendar could be made.
  if (auto calendar = gregorianCalendar(zone)) formatter->adoptCalendar(calendar.release());
  return formatter;
}

std::string toUTF8(const icu::UnicodeString& text) {
  // ICU appends to the target string, so it has to start empty.
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace OrvaneKit::detail
