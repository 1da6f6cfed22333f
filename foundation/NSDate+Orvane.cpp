/*
 * Converts dates to and from text, and from the system's time structures. Formatter wraps one ICU
 * format behind a mutex; the named functions choose pattern, zone and locale, and either build a
 * Formatter per call or share one for the process. Formatting and parsing report failure with
 * nullopt, which the timestamp helpers turn into an empty string. FILETIME text, timeval and
 * timespec are handled by arithmetic, with 128-bit integers or clamps where a value could
 * overflow.
 */
#include "foundation/NSDate+Orvane.h"

#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "foundation/NSString+Orvane.h"
#include "platform/foundation/DateFormat.h"

namespace NSDate {
namespace {

using platform::foundation::toUTF8;

// An unknown id does not give null: ICU returns its "Etc/Unknown" zone, which behaves like GMT.
std::unique_ptr<icu::TimeZone> makeZone(const std::string& id) {
  if (id.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
  return std::unique_ptr<icu::TimeZone>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
}

icu::Locale makeLocale(const std::string& id) {
  return id.empty() ? icu::Locale::getDefault() : icu::Locale(id.c_str());
}

}  // namespace

struct Formatter::Impl {
  std::unique_ptr<icu::DateFormat> format;  // null when ICU refused the pattern
};

Formatter::Formatter(std::string pattern, std::string timeZone, std::string locale)
    : pattern_(std::move(pattern)), impl_(std::make_unique<Impl>()) {
  const auto zone = makeZone(timeZone);
  // Strict, in ICU's own calendar: a text must match the pattern exactly.
  impl_->format = platform::foundation::makeDateFormat(
      pattern_, *zone, makeLocale(locale), {/*lenient=*/false, /*prolepticGregorian=*/false});
}

Formatter::Formatter(std::string pattern, std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), impl_(std::move(impl)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Formatter::~Formatter() = default;

// Built anew at each call, so it follows the default locale and time zone of that moment. There is
// no pattern text to keep, so pattern_ is empty.
std::shared_ptr<Formatter> Formatter::mediumStyle() {
  auto impl = std::make_unique<Impl>();
  impl->format.reset(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kMedium, icu::DateFormat::kMedium, icu::Locale::getDefault()));
  if (impl->format) impl->format->adoptTimeZone(icu::TimeZone::createDefault());
  return std::shared_ptr<Formatter>(new Formatter("", std::move(impl)));
}

std::string Formatter::timeZoneName() const {
  std::lock_guard lock(mutex_);
  if (!impl_->format) return {};
  icu::UnicodeString id;
  impl_->format->getTimeZone().getID(id);
  return toUTF8(id);
}

std::optional<std::string> Formatter::stringFromDate(const Date& date) const {
  const double seconds = date.timeIntervalSince1970();
  if (!std::isfinite(seconds)) return std::nullopt;
  // ICU formats change their internal calendar while they format or parse, so even these const
  // methods must hold the lock.
  std::lock_guard lock(mutex_);
  if (!impl_->format) return std::nullopt;
  icu::UnicodeString out;
  impl_->format->format(seconds * 1000.0, out);
  return toUTF8(out);
}

std::optional<Date> Formatter::dateFromString(std::string_view text) const {
  const auto input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::lock_guard lock(mutex_);
  if (!impl_->format) return std::nullopt;
  icu::ParsePosition position(0);
  const UDate parsed = impl_->format->parse(input, position);
  // ICU stops without an error at text after a complete date. Comparing the index with the length,
  // both in UTF-16 units, refuses such a tail.
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  return Date::dateWithTimeIntervalSince1970(parsed / 1000.0);
}

std::string systemTimeZoneName() {
  // Asks the system again, while createDefault may return a zone that ICU cached earlier. The log
  // formatters, built per call, therefore pick up a changed system zone.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  icu::UnicodeString id;
  if (zone) zone->getID(id);
  const std::string name = toUTF8(id);
  return name.empty() || name == "Etc/Unknown" ? "UTC" : name;
}

std::shared_ptr<Formatter> scanLogDateFormatter() {
  return std::make_shared<Formatter>("yyyy-MM-dd HH:mm:ss ZZ", systemTimeZoneName(), "");
}

std::shared_ptr<Formatter> zelLogDateFormatter() {
  // The closing quote is missing on purpose: the log files were always written this way.
  return std::make_shared<Formatter>("yyyy'-'MM'-'dd' 'HH':'mm':'ss Z'", systemTimeZoneName(), "");
}

std::shared_ptr<Formatter> auditTimestampFormatter() {
  // Shared by all callers and never destroyed, so it still works during process exit. It keeps the
  // default zone and locale of the first call.
  static const auto& formatter =
      *new auto(std::make_shared<Formatter>("yyyy-MM-dd HH:mm:ss.SSS", "", ""));
  return formatter;
}

std::shared_ptr<Formatter> rfc3339DateFormatter() {
  // In GMT the zone field prints as "Z", and en_US_POSIX keeps the output independent of the
  // user's regional settings.
  static const auto& formatter = *new auto(
      std::make_shared<Formatter>("yyyy-MM-dd'T'HH:mm:ss.SSSSSSZZZZZ", "GMT", "en_US_POSIX"));
  return formatter;
}

std::string scanLogTimestamp(const Date& date) {
  return NSString::valueOrEmptyString(scanLogDateFormatter()->stringFromDate(date));
}

std::string zelLogTimestamp(const Date& date) {
  return NSString::valueOrEmptyString(zelLogDateFormatter()->stringFromDate(date));
}

std::string auditRecordTimestamp(const Date& date) {
  return auditTimestampFormatter()->stringFromDate(date).value_or("");
}

std::string rfc3339FormattedString(const Date& date) {
  // The pattern has six fraction digits, but ICU keeps milliseconds and fills up with zeros:
  // 1.2345 seconds becomes 1234 and prints as 01.234000. For dates before 1970 floor goes to the
  // earlier millisecond, where truncation would go to the later one.
  const double milliseconds = std::floor(date.timeIntervalSince1970() * 1000.0);
  return rfc3339DateFormatter()
      ->stringFromDate(Date::dateWithTimeIntervalSince1970(milliseconds / 1000.0))
      .value_or("");
}

std::string vexuLogFormattedDateString(const Date& date) {
  static const auto& formatter = *new auto(std::make_shared<Formatter>("yyyy-MM-dd", "", ""));
  return formatter->stringFromDate(date).value_or("");
}

std::string mediumStyleFormattedDate(const Date& date) {
  return Formatter::mediumStyle()->stringFromDate(date).value_or("");
}

std::optional<Date> dateFromZelLogTimestamp(std::string_view text) {
  return zelLogDateFormatter()->dateFromString(text);
}

std::optional<Date> dateFromRFC3339FormattedString(std::string_view text) {
  return rfc3339DateFormatter()->dateFromString(text);
}

std::string timestampAsUTC(const Date& date, const std::string& format) {
  return Formatter(format, "UTC", "en_US_POSIX").stringFromDate(date).value_or("");
}

double deltaUntilNow(const Date& date, const Date& now) { return now.timeIntervalSinceDate(date); }

bool in24Hours(const Date& date, const Date& now) {
  const double age = deltaUntilNow(date, now);
  // Both ends are excluded: a date equal to now, exactly 86400 seconds old or in the future gives
  // false.
  return age > 0 && age < 86400;
}

bool hasPassedMidnight(const Date& date, const Date& now) {
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(icu::TimeZone::createDefault(), status);
  if (U_FAILURE(status)) return false;
  // One calendar and one status serve both dates. ICU calls do nothing once the status holds an
  // error, so a single check after both conversions is enough.
  auto dayOf = [&](const Date& d) {
    calendar.setTime(d.timeIntervalSince1970() * 1000.0, status);
    // The largest unit comes first because arrays compare element by element: December 31, 2023 is
    // {2023, 11, 31} and sorts before {2024, 0, 1}. The extended year keeps falling through 0
    // before the common era, so such dates sort correctly too.
    return std::array<int32_t, 3>{calendar.get(UCAL_EXTENDED_YEAR, status),
                                  calendar.get(UCAL_MONTH, status),
                                  calendar.get(UCAL_DAY_OF_MONTH, status)};
  };
  const auto day = dayOf(date);
  const auto today = dayOf(now);
  if (U_FAILURE(status)) return false;
  return day < today;  // year, then month, then day
}

std::string dateToFiletimeString(const std::optional<Date>& date) {
  if (!date) return "0";
  const double intervals =
      date->timeIntervalSince1970() * static_cast<double>(kFiletimeIntervalsPerSecond) +
      static_cast<double>(kFiletimeEpochOffset);
  // Outside the unsigned range the conversion would be undefined: clamp instead.
  std::uint64_t value = 0;
  // The bound is 2^64, the first value that does not fit. NaN and dates before the start of the
  // FILETIME count fail both tests and give 0.
  if (intervals >= 18446744073709551616.0) {
    value = std::numeric_limits<std::uint64_t>::max();
  } else if (intervals > 0) {
    value = static_cast<std::uint64_t>(intervals);
  }
  return std::to_string(value);
}

Date filetimeStringToDate(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  __int128 value = 0;
  // The limit is 2^63, the magnitude of the smallest int64. Stopping there keeps a long run of
  // digits from overflowing, and a positive value is then capped one lower. A text without leading
  // digits counts as 0, the start of the FILETIME count.
  constexpr __int128 limit = static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min(value * 10 + (text[i] - '0'), limit);
  }
  if (negative) {
    value = -value;
  } else {
    value = std::min(value, limit - 1);
  }
  const __int128 since1970 = value - kFiletimeEpochOffset;
  // Whole seconds and the remainder are converted separately, so a large count is not rounded
  // before the division. Both carry the sign of since1970, so their sum also holds before 1970.
  const auto seconds = static_cast<double>(since1970 / kFiletimeIntervalsPerSecond);
  const auto fraction = static_cast<double>(since1970 % kFiletimeIntervalsPerSecond) /
                        static_cast<double>(kFiletimeIntervalsPerSecond);
  return Date::dateWithTimeIntervalSince1970(seconds + fraction);
}

Date dateWithTimeval(const timeval& value) {
  // The seconds and microseconds are read back from their decimal text, which gives the double
  // nearest to the exact value.
  const __int128 total = static_cast<__int128>(value.tv_sec) * 1000000 + value.tv_usec;
  // The sign comes from the total, not from tv_sec: -1 seconds and 500000 microseconds make
  // -500000, written as "-0.500000".
  const bool negative = total < 0;
  const auto magnitude = static_cast<unsigned __int128>(negative ? -total : total);
  char text[64];
  std::snprintf(text, sizeof text, "%s%llu.%06llu", negative ? "-" : "",
                static_cast<unsigned long long>(magnitude / 1000000),
                static_cast<unsigned long long>(magnitude % 1000000));
  return Date::dateWithTimeIntervalSince1970(std::strtod(text, nullptr));
}

Date dateWithTimespec(const timespec& value) {
  // Anything below a microsecond is cut off. A negative total leaves a negative remainder, which
  // dateWithTimeval accepts because it adds the parts up again: -1 s and 500000999 ns become 0 s
  // and -500000 microseconds.
  const __int128 total = static_cast<__int128>(value.tv_sec) * 1000000 + value.tv_nsec / 1000;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(total / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(total % 1000000);
  return dateWithTimeval(tv);
}

}  // namespace NSDate
