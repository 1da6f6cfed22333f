#pragma once

// ICU helpers shared by the date operations of this library (not part of its interface).

#include <memory>
#include <string>

#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

namespace OrvaneKit::detail {

// The host's time zone, read afresh (TZ, then /etc/localtime).
std::unique_ptr<icu::TimeZone> systemTimeZone();

// A Gregorian calendar in `zone`; nullptr when ICU cannot make one.
std::unique_ptr<icu::GregorianCalendar> gregorianCalendar(const icu::TimeZone& zone);

// A formatter with `pattern` in the default locale and `zone`; nullptr for a pattern ICU refuses.
std::unique_ptr<icu::SimpleDateFormat> dateFormatter(const std::string& pattern,
                                                     const icu::TimeZone& zone);

std::string toUTF8(const icu::UnicodeString& text);

}  // namespace OrvaneKit::detail
