/*
 * Checks that a date is a count of seconds measured from 1970 or 2001, and that its text is in UTC
 * with whole seconds.
 */
#include "platform/foundation/Date.h"

#include <gtest/gtest.h>

namespace platform::foundation {
namespace {

TEST(Date, ReferenceDateAndArithmetic) {
  Date ref = Date::dateWithTimeIntervalSinceReferenceDate(0);
  EXPECT_EQ(ref.timeIntervalSince1970(), 978307200.0);
  EXPECT_EQ(ref.description(), "2001-01-01 00:00:00 +0000");
  Date later = ref + 90061.75;
  // 90061.75 is 86400 + 3600 + 60 + 1.75, so each field moves on by one and the .75 is left out of
  // the text.
  EXPECT_EQ(later.description(), "2001-01-02 01:01:01 +0000");
  EXPECT_DOUBLE_EQ(later.timeIntervalSinceDate(ref), 90061.75);
  EXPECT_DOUBLE_EQ(later - ref, 90061.75);
  EXPECT_LT(ref, later);
  EXPECT_EQ(later - 90061.75, ref);
  // Half a second before 1970 falls in the last second of 1969: the fraction rounds down, not
  // towards zero.
  EXPECT_EQ(Date::dateWithTimeIntervalSince1970(-0.5).description(), "1969-12-31 23:59:59 +0000");
  EXPECT_EQ(Date().description(), "1970-01-01 00:00:00 +0000");
}

TEST(Date, KeepsSubmillisecondPrecisionThroughTimePoints) {
  Date d = Date::dateWithTimeIntervalSince1970(1700000000.000250);
  EXPECT_NEAR(Date::fromTimePoint(d.timePoint()).timeIntervalSince1970(), 1700000000.000250, 1e-6);
  Date before = Date::now();
  Date after = Date::now();
  EXPECT_LE(before, after);
  EXPECT_LE(before.timeIntervalSinceNow(), 0.0);
}

}  // namespace
}  // namespace platform::foundation
