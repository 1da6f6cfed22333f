/*
 * Turns a date text into its hour, minute and second. An ICU formatter parses the text to an
 * instant, and a calendar in the same time zone splits that instant up again.
 */
#include "foundation/OrvaneKit/NSDateFormatter+Orvane.h"

#include "platform/foundation/DateFormat.h"

namespace OrvaneKit::NSDateFormatter {

std::optional<DateComponents> getDateComponents(const std::string& fromDate,
                                                const std::string& withFormat) {
  auto zone = platform::foundation::systemTimeZone();
  auto formatter = platform::foundation::makeDateFormat(withFormat, *zone,
                                                        icu::Locale::getDefault(), {true, true});
  if (!formatter) return std::nullopt;
  // The platform's formatter is strict and wants the whole text.
  formatter->setLenient(false);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(fromDate);
  icu::ParsePosition position(0);
  UDate parsed = formatter->parse(text, position);
  // Parsing can stop early without an error, so the end position counts too: with the pattern
  // HH:mm, "10:30x" stops at index 5 of 6 and gives nothing.
  if (position.getErrorIndex() >= 0 || position.getIndex() != text.length()) return std::nullopt;

  auto calendar = platform::foundation::gregorianCalendar(*zone);
  if (!calendar) return std::nullopt;
  // ICU calls do nothing once status holds a failure, so the one check after the last get covers
  // them together.
  UErrorCode status = U_ZERO_ERROR;
  calendar->setTime(parsed, status);
  DateComponents components;
  components.hour = calendar->get(UCAL_HOUR_OF_DAY, status);
  components.minute = calendar->get(UCAL_MINUTE, status);
  components.second = calendar->get(UCAL_SECOND, status);
  if (U_FAILURE(status)) return std::nullopt;
  return components;
}

}  // namespace OrvaneKit::NSDateFormatter
