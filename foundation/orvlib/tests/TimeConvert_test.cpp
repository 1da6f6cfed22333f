/*
 * Checks the conversion between seconds since the epoch and a UTC std::tm in both directions,
 * including a time before 1970 and one that cannot be represented.
 */
#include "foundation/orvlib/TimeConvert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace {

using orvlib::time::TimeConvert::StdTmToTime;
using orvlib::time::TimeConvert::TimeToStdTm;

TEST(TimeConvert, EpochIsThursdayFirstOfJanuary1970) {
  std::tm tm = TimeToStdTm(0);
  EXPECT_EQ(tm.tm_year, 70);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 0);
  EXPECT_EQ(tm.tm_min, 0);
  EXPECT_EQ(tm.tm_sec, 0);
  // tm_wday counts from Sunday as 0, so Thursday is 4.
  EXPECT_EQ(tm.tm_wday, 4);
  EXPECT_EQ(tm.tm_yday, 0);
}

TEST(TimeConvert, RoundTripsThroughBrokenDownTime) {
  for (std::int64_t t :
       {std::int64_t{0}, std::int64_t{951782400} /* 2000-02-29 */, std::int64_t{1700000000},
        std::int64_t{-86400}, std::int64_t{4102444800}}) {
    EXPECT_EQ(StdTmToTime(TimeToStdTm(t)), t) << t;
  }
}

TEST(TimeConvert, DoesNotNormaliseTheCallersStructure) {
  std::tm tm = TimeToStdTm(0);
  tm.tm_sec = 75;  // out of range on purpose
  // The 75 seconds count in full as 00:01:15, while the caller's field must keep 75; a normalised
  // structure would hold 15.
  EXPECT_EQ(StdTmToTime(tm), 75);
  EXPECT_EQ(tm.tm_sec, 75);
}

TEST(TimeConvert, UnrepresentableTimeRaisesGmtimeFailed) {
  try {
    // This second count falls in a year too large for the int tm_year, hence EOVERFLOW.
    TimeToStdTm(std::numeric_limits<std::int64_t>::max());
    FAIL();
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("gmtime_r failed", 0), 0u);
    EXPECT_EQ(error.code().value(), EOVERFLOW);
  }
}

}  // namespace
