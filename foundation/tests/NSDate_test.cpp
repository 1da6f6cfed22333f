/*
 * Checks the NSDate helpers that turn a Date into log, audit, RFC 3339 and FILETIME text, read
 * such text back, and answer questions about age and calendar day. One instant with a 123 ms
 * fraction, kInstant, runs through many of the tests, so the expected strings show which forms
 * keep the fraction and which drop it. Two zones are kept apart on purpose: the ICU default zone
 * is Tokyo, while the log timestamps follow the TZ variable. A form that reads the wrong zone
 * therefore prints a visibly different hour.
 */
#include "foundation/NSDate+Orvane.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstdlib>
#include <ctime>

namespace {

using platform::foundation::Date;

// 2024-05-06 12:53:20.123 UTC.
constexpr double kInstant = 1715000000.123;

// Short form for the expected-value tables; the argument is seconds since 1970 and may be negative
// or fractional.
Date at(double seconds) { return Date::dateWithTimeIntervalSince1970(seconds); }

// An instant given as wall-clock fields in Asia/Tokyo (UTC+9 all year).
Date tokyo(int year, int month, int day, int hour, int minute, int second) {
  // The fields are read as UTC by timegm and then moved back nine hours. Midnight of 7 May in
  // Tokyo becomes 15:00 UTC on 6 May. tm counts years from 1900 and months from 0, hence the two
  // subtractions.
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return at(static_cast<double>(timegm(&fields)) - 9 * 3600);
}

// The default zone is Tokyo and the locale en_US for every test; the system zone (TZ) is set by
// the tests that need it. Both are set before any formatter exists.
class DateForms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // adoptDefault takes ownership of the new zone, so nothing here deletes it.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Asia/Tokyo"));
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
  }
  // The last argument makes setenv replace an existing value. The setting outlasts the test that
  // made it, so a test that depends on the system zone sets it first.
  static void setSystemZone(const char* zone) { ::setenv("TZ", zone, 1); }
};

TEST_F(DateForms, LogTimestampsFollowTheSystemZone) {
  struct Case {
    const char* zone;
    const char* scan;
  } cases[] = {
      {"America/New_York", "2024-05-06 08:53:20 -0400"},
      {"Asia/Kolkata", "2024-05-06 18:23:20 +0530"},
      {"UTC", "2024-05-06 12:53:20 +0000"},
  };
  // The zone changes between rounds within one process, so a formatter that kept the zone of its
  // first use would fail from the second round on. Kolkata covers an offset that is not a whole
  // hour, and the .123 of the instant is dropped.
  for (const auto& c : cases) {
    setSystemZone(c.zone);
    EXPECT_EQ(NSDate::scanLogTimestamp(at(kInstant)), c.scan) << c.zone;
    EXPECT_EQ(NSDate::zelLogTimestamp(at(kInstant)), c.scan) << c.zone;
    EXPECT_EQ(NSDate::scanLogDateFormatter()->timeZoneName(), c.zone);
  }
}

TEST_F(DateForms, DefaultZoneFormsAndUtcPatterns) {
  // 12:53:20 UTC plus nine hours gives 21:53:20, and this form keeps the milliseconds.
  EXPECT_EQ(NSDate::auditRecordTimestamp(at(kInstant)), "2024-05-06 21:53:20.123");
  EXPECT_EQ(NSDate::vexuLogFormattedDateString(at(kInstant)), "2024-05-06");
  // This moment is still 6 May in UTC, so the result shows that the day is taken in the default
  // zone.
  EXPECT_EQ(NSDate::vexuLogFormattedDateString(tokyo(2024, 5, 7, 0, 0, 0)), "2024-05-07");
  EXPECT_EQ(NSDate::timestampAsUTC(at(kInstant), "yyyy/MM/dd HH:mm"), "2024/05/06 12:53");
  // Only the date and time parts are searched for, because the text that joins them and the AM/PM
  // spacing depend on the ICU locale data.
  const std::string medium = NSDate::mediumStyleFormattedDate(at(kInstant));
  EXPECT_NE(medium.find("May 6, 2024"), std::string::npos) << medium;
  EXPECT_NE(medium.find("9:53:20"), std::string::npos) << medium;
  // Two calls have to hand back the same formatter, not two equal ones built afresh.
  EXPECT_EQ(NSDate::auditTimestampFormatter(), NSDate::auditTimestampFormatter());
}

TEST_F(DateForms, Rfc3339KeepsWholeMillisecondsInUtc) {
  // The fraction is cut to whole milliseconds and padded to six digits: .1239 gives .123000, not
  // .124000. Times before 1970 round down to the earlier second, so -0.5 is 23:59:59 plus .5.
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {kInstant, "2024-05-06T12:53:20.123000Z"},
      {1715000000.1239, "2024-05-06T12:53:20.123000Z"},
      {1715000000.0, "2024-05-06T12:53:20.000000Z"},
      {-0.5, "1969-12-31T23:59:59.500000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NSDate::rfc3339FormattedString(at(c.seconds)), c.text) << c.seconds;
  }
}

TEST_F(DateForms, ParsesItsOwnTimestampsAndRejectsOthers) {
  auto parsed = NSDate::dateFromRFC3339FormattedString("2024-05-06T07:08:09.123000Z");
  ASSERT_TRUE(parsed);
  EXPECT_NEAR(parsed->timeIntervalSince1970(), 1714979289.123, 1e-6);
  // A local time two hours ahead of UTC is an earlier instant, so 7200 seconds come off.
  parsed = NSDate::dateFromRFC3339FormattedString("2024-05-06T07:08:09.123000+02:00");
  ASSERT_TRUE(parsed);
  EXPECT_NEAR(parsed->timeIntervalSince1970(), 1714979289.123 - 7200, 1e-6);
  EXPECT_FALSE(NSDate::dateFromRFC3339FormattedString("2024-05-06 07:08:09"));
  // A valid timestamp followed by more text is refused, so the parser must account for the whole
  // string.
  EXPECT_FALSE(NSDate::dateFromRFC3339FormattedString("2024-05-06T07:08:09.123000Z trailing"));

  setSystemZone("America/New_York");
  // The text carries its own offset, -0400 here, which lets it be read back to the same instant.
  // It has whole seconds only, so the .123 is lost and the result is exactly 1715000000.
  const std::string zel = NSDate::zelLogTimestamp(at(kInstant));
  parsed = NSDate::dateFromZelLogTimestamp(zel);
  ASSERT_TRUE(parsed) << zel;
  EXPECT_EQ(parsed->timeIntervalSince1970(), 1715000000.0);
  EXPECT_FALSE(NSDate::dateFromZelLogTimestamp("yesterday"));
}

TEST_F(DateForms, FiletimeBothWays) {
  // A FILETIME counts 100 ns ticks from 1601, which lies 11644473600 seconds before 1970. For 1.5
  // the sum is (11644473600 + 1.5) * 10000000 = 116444736015000000. No date and the 1601 date both
  // give "0", so the text cannot tell them apart.
  struct Case {
    std::optional<Date> date;
    const char* filetime;
  } cases[] = {
      {std::nullopt, "0"},
      {at(0), "116444736000000000"},
      {at(1.5), "116444736015000000"},
      {at(-11644473600.0), "0"},                 // 1601-01-01
      {at(-2208988800.0), "94354848000000000"},  // 1900-01-01
      {at(-2e10), "0"},                          // before 1601: clamped, not wrapped
      {at(1e13), "18446744073709551615"},        // past the 64-bit range: clamped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NSDate::dateToFiletimeString(c.date), c.filetime);
  }

  // Leading spaces are skipped, a negative count goes back before 1601, and text without a number
  // reads as 0. The one-tick case needs the 1601 offset taken off in integers: a double near
  // 1.16e17 has steps of 16 ticks and would lose the 1.
  struct Back {
    const char* filetime;
    double seconds;
  } backs[] = {
      {"116444736000000000", 0},
      {"116444736015000000", 1.5},
      {"94354848000000000", -2208988800.0},  // before 1970 stays before 1970
      {"0", -11644473600.0},
      {"  116444736000000001", 1e-7},
      {"-10000000", -11644473601.0},
      {"junk", -11644473600.0},
  };
  for (const auto& b : backs) {
    EXPECT_DOUBLE_EQ(NSDate::filetimeStringToDate(b.filetime).timeIntervalSince1970(), b.seconds)
        << b.filetime;
  }
}

TEST_F(DateForms, PosixTimeRecords) {
  EXPECT_EQ(NSDate::dateWithTimeval({5, 250000}).timeIntervalSince1970(), 5.25);
  EXPECT_EQ(NSDate::dateWithTimeval({1715000000, 123456}).timeIntervalSince1970(),
            1715000000.123456);
  // The microseconds count forward from the second even when it is negative: -1 + 0.5 = -0.5.
  EXPECT_EQ(NSDate::dateWithTimeval({-1, 500000}).timeIntervalSince1970(), -0.5);
  // A microsecond field above one million carries over into the seconds.
  EXPECT_EQ(NSDate::dateWithTimeval({1, 1500000}).timeIntervalSince1970(), 2.5);
  // Nanoseconds are cut to whole microseconds, so 999 ns adds nothing and 123456789 ns adds
  // .123456.
  EXPECT_EQ(NSDate::dateWithTimespec({7, 999}).timeIntervalSince1970(), 7.0);
  EXPECT_EQ(NSDate::dateWithTimespec({7, 123456789}).timeIntervalSince1970(), 7.123456);
}

TEST_F(DateForms, AgesRelativeToNow) {
  const Date now = at(kInstant);
  // Both ends are excluded: an age of 0 or of exactly 86400 seconds is outside the window, and so
  // is a date in the future. The ages are whole or half seconds, which doubles of this size hold
  // exactly, so the difference can be compared for equality.
  struct Case {
    double age;
    bool in24;
  } cases[] = {{-1, false}, {0, false}, {1, true}, {86399.5, true}, {86400, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(NSDate::in24Hours(now - c.age, now), c.in24) << c.age;
    EXPECT_EQ(NSDate::deltaUntilNow(now - c.age, now), c.age);
  }
  // This form reads the real clock, so only a lower bound is tested; a slow run can only make the
  // age larger.
  EXPECT_GT(NSDate::deltaUntilNow(Date::now() - 10), 9.0);
}

TEST_F(DateForms, MidnightComparesCalendarDaysOfTheDefaultZone) {
  const Date now = tokyo(2024, 5, 6, 12, 0, 0);
  // Elapsed time does not decide. 00:00:01 today lies almost twelve hours before now and has not
  // passed midnight, while 23:59:59 yesterday lies only a second further back and has. Year, month
  // and day must be compared in that order, as the rows with a later day or month number show.
  struct Case {
    Date date;
    bool passed;
  } cases[] = {
      {tokyo(2024, 5, 6, 0, 0, 1), false},     // earlier today
      {tokyo(2024, 5, 6, 23, 59, 59), false},  // later today
      {tokyo(2024, 5, 5, 23, 59, 59), true},   // yesterday
      {tokyo(2024, 4, 30, 12, 0, 0), true},    // earlier month, later day number
      {tokyo(2023, 12, 31, 12, 0, 0), true},   // earlier year, later month
      {tokyo(2024, 5, 7, 0, 0, 0), false},     // tomorrow
      {tokyo(2025, 1, 1, 0, 0, 0), false},     // later year, earlier month
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NSDate::hasPassedMidnight(c.date, now), c.passed) << c.date.description();
  }
}

}  // namespace
