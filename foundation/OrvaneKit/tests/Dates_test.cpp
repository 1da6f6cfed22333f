#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "foundation/OrvaneKit/Date+Orvane.h"
#include "foundation/OrvaneKit/NSDateFormatter+Orvane.h"

using namespace OrvaneKit;
using Date::Weekday;
using FDate = platform::foundation::Date;

namespace platform::foundation {
void PrintTo(const Date& date, std::ostream* out) {
  *out << std::fixed << date.timeIntervalSince1970() << " (" << date.description() << ")";
}
}  // namespace platform::foundation

namespace {

// Makes `zone` the machine's time zone (as TZ does) for the life of the object.
class SystemTimeZone {
 public:
  explicit SystemTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
  }
  ~SystemTimeZone() {
    if (previous_)
      ::setenv("TZ", previous_->c_str(), 1);
    else
      ::unsetenv("TZ");
  }

 private:
  std::optional<std::string> previous_;
};

FDate utc(double secondsSince1970) {
  return FDate::dateWithTimeIntervalSince1970(secondsSince1970);
}

// 2024-03-10 is the spring-forward Sunday in New York (02:00 EST -> 03:00 EDT);
// 2024-11-03 the fall-back Sunday (01:00-01:59 happens twice, EDT then EST).
constexpr double march10_0700Z = 1710054000;  // 2024-03-10 07:00:00 UTC = 03:00 EDT
constexpr double march10_1600Z = 1710086400;  // 2024-03-10 16:00:00 UTC = 12:00 EDT
constexpr double nov3_0530Z = 1730611800;     // 2024-11-03 05:30:00 UTC = 01:30 EDT
constexpr double nov3_0630Z = 1730615400;     // 2024-11-03 06:30:00 UTC = 01:30 EST
constexpr double week = 7 * 86400;

}  // namespace

TEST(Weekday, FromRawValueAndEnglishName) {
  EXPECT_EQ(Date::weekdayFromRawValue(1), Weekday::sunday);
  EXPECT_EQ(Date::weekdayFromRawValue(7), Weekday::saturday);
  EXPECT_EQ(Date::weekdayFromRawValue(0), std::nullopt);
  EXPECT_EQ(Date::weekdayFromRawValue(8), std::nullopt);

  struct Case {
    const char* text;
    std::optional<Weekday> expected;
  } cases[] = {
      {"Friday", Weekday::friday}, {"FRIDAY", Weekday::friday}, {"sunday", Weekday::sunday},
      {"fri", std::nullopt},       {" friday", std::nullopt},   {"friday ", std::nullopt},
      {"", std::nullopt},          {"vendredi", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Date::getWeekdayFromString(c.text), c.expected) << '"' << c.text << '"';
}

TEST(DateMatchingPrevious, FindsTheLatestEarlierOccurrence) {
  SystemTimeZone zone("Europe/Berlin");
  // 2024-01-17 is a Wednesday; 12:00 UTC is 13:00 in Berlin (CET).
  FDate wednesdayNoon = utc(1705492800);
  // Monday 09:15 Berlin = 08:15 UTC on 2024-01-15.
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::monday, 9, 15, wednesdayNoon), utc(1705306500));
  // Same weekday, earlier in the day: today.
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::wednesday, 8, 0, wednesdayNoon), utc(1705474800));
  // Same weekday, later in the day: a week ago.
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::wednesday, 14, 0, wednesdayNoon),
            utc(1705496400 - week));
  // Exactly the asked time: strictly before, so one week earlier.
  FDate wednesday1300 = utc(1705492800);
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::wednesday, 13, 0, wednesday1300),
            utc(1705492800 - week));
  // Seconds of the reference do not leak into the result.
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::wednesday, 13, 0, utc(1705492800 + 42.5)),
            utc(1705492800));

  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::monday, 24, 0, wednesdayNoon), std::nullopt);
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::monday, 0, 60, wednesdayNoon), std::nullopt);
}

TEST(DateMatchingPrevious, SkippedWallTimeGivesTheFirstTimeAfterTheGap) {
  SystemTimeZone zone("America/New_York");
  // 02:30 does not exist on 2024-03-10: the first existing time after the gap is 03:00 EDT.
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::sunday, 2, 30, utc(march10_1600Z)),
            utc(march10_0700Z));
  // Before the gap's replacement time, the search goes back a week (02:30 EST on 3 March).
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::sunday, 2, 30, utc(march10_0700Z)),
            utc(1709451000));
  // A time after the change keeps its wall-clock reading: 12:00 EDT is 16:00 UTC.
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::sunday, 12, 0, utc(march10_1600Z + 60)),
            utc(march10_1600Z));
}

TEST(DateMatchingPrevious, RepeatedWallTimeGivesTheFirstOccurrence) {
  SystemTimeZone zone("America/New_York");
  // After both occurrences of 01:30, and between them: the first (EDT) one.
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::sunday, 1, 30, utc(nov3_0630Z + 3600)),
            utc(nov3_0530Z));
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::sunday, 1, 30, utc(nov3_0630Z)), utc(nov3_0530Z));
  // At the first occurrence itself: the week before (01:30 EDT on 27 October).
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::sunday, 1, 30, utc(nov3_0530Z)),
            utc(nov3_0530Z - week));
  // The week after the change is a week and an hour later in UTC.
  EXPECT_EQ(Date::dateMatchingPrevious(Weekday::sunday, 1, 30, utc(nov3_0630Z + week + 3600)),
            utc(nov3_0630Z + week));
}

TEST(DateFormatting, UTCTimestampIgnoresTheMachinesZone) {
  FDate date = utc(1705492800.25);  // 2024-01-17 12:00:00.250 UTC
  std::string texts[2];
  const char* zones[] = {"Pacific/Auckland", "America/Los_Angeles"};
  for (int i = 0; i < 2; ++i) {
    SystemTimeZone zone(zones[i]);
    texts[i] = Date::timestampUTCWithFormat(date, "yyyy-MM-dd'T'HH:mm:ss.SSS");
  }
  EXPECT_EQ(texts[0], "2024-01-17T12:00:00.250");
  EXPECT_EQ(texts[1], texts[0]);
}

TEST(DateFormatting, OsqueryFormUsesTheLocalZone) {
  SystemTimeZone zone("UTC");
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  // 2024-03-05 08:09:10 UTC, a Tuesday.
  std::string text = Date::osqueryDateString(utc(1709626150));
  EXPECT_TRUE(text.rfind("Tue Mar 5 08:09:10 2024 ", 0) == 0) << text;
}

TEST(DateByAdding, CarriesIntoLargerComponents) {
  SystemTimeZone zone("America/New_York");
  FDate jan31 = utc(1706720400.5);  // 2024-01-31 12:00:00.5 EST
  struct Case {
    std::int64_t amount;
    Date::CalendarComponent component;
    double expected;
  } cases[] = {
      {1, Date::CalendarComponent::day, 1706806800.5},         // 2024-02-01 12:00 EST
      {1, Date::CalendarComponent::month, 1709226000.5},       // clamped to 2024-02-29
      {-1, Date::CalendarComponent::year, 1675184400.5},       // 2023-01-31
      {1, Date::CalendarComponent::weekOfYear, 1707325200.5},  // 2024-02-07
      {36, Date::CalendarComponent::hour, 1706850000.5},       // 2024-02-02 00:00 EST
      {90, Date::CalendarComponent::second, 1706720490.5},
      {500'000'000, Date::CalendarComponent::nanosecond, 1706720401.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Date::dateByAdding(jan31, c.amount, c.component), utc(c.expected))
        << c.amount << " of component " << static_cast<int>(c.component);

  // A day across the spring-forward change keeps the wall-clock time (23 hours later).
  FDate march9Noon = utc(1710003600);  // 2024-03-09 12:00 EST
  EXPECT_EQ(Date::dateByAdding(march9Noon, 1, Date::CalendarComponent::day), utc(march10_1600Z));

  EXPECT_EQ(Date::dateByAdding(jan31, std::int64_t{1} << 40, Date::CalendarComponent::day),
            std::nullopt);
}

TEST(DateFormatterComponents, ParsesTheTimeOfDayOrNothing) {
  SystemTimeZone zone("Europe/Berlin");
  EXPECT_EQ(NSDateFormatter::getDateComponents("07:30:15", "HH:mm:ss"),
            (DateComponents{7, 30, 15}));
  EXPECT_EQ(NSDateFormatter::getDateComponents("2024-06-01 23:59:58", "yyyy-MM-dd HH:mm:ss"),
            (DateComponents{23, 59, 58}));
  for (const char* text : {"7.30", "07:30", "07:30:15 extra", ""})
    EXPECT_EQ(NSDateFormatter::getDateComponents(text, "HH:mm:ss"), std::nullopt) << text;
}
