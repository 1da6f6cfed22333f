#pragma once

// The one place that makes ICU date formatters, time zones and calendars for the product's date
// texts (NSDateFormatter's stand-in). Not part of the value model: callers that format dates
// include it with ICU.

#include <memory>
#include <string>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace platform::foundation {

// The host's time zone, read afresh (TZ, then /etc/localtime).
std::unique_ptr<icu::TimeZone> systemTimeZone();

// A Gregorian calendar in `zone` and `locale`, proleptic (the platform's calendar has no Julian
// part); nullptr when ICU cannot make one.
std::unique_ptr<icu::GregorianCalendar> gregorianCalendar(
    const icu::TimeZone& zone, const icu::Locale& locale = icu::Locale::getDefault());

struct DateFormatOptions {
  // Strict parsing: a text must match the pattern exactly.
  bool lenient = true;
  // The proleptic Gregorian calendar instead of ICU's default (Julian before 1582).
  bool prolepticGregorian = false;
};

// A formatter of `pattern` in `locale` and `zone`; nullptr for a pattern ICU refuses.
std::unique_ptr<icu::SimpleDateFormat> makeDateFormat(const std::string& pattern,
                                                      const icu::TimeZone& zone,
                                                      const icu::Locale& locale,
                                                      DateFormatOptions options = {});

std::string toUTF8(const icu::UnicodeString& text);

}  // namespace platform::foundation
