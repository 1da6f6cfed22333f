/*
 * Checks that empty strings count as no content, and that size conversion multiplies signed 64-bit
 * counts exactly or throws.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "foundation/OrvaneKit/SizeConversion.h"
#include "foundation/OrvaneKit/String+Orvane.h"

using namespace OrvaneKit;

TEST(StringContent, EmptyIsNothingAndBlanksAreKept) {
  EXPECT_EQ(String::content(""), std::nullopt);
  // Nothing is trimmed: a lone blank is content.
  EXPECT_EQ(String::content(" "), " ");
  EXPECT_EQ(String::content("value"), "value");
}

TEST(SizeConversion, MultipliesByBinaryUnits) {
  EXPECT_EQ(convertKBtoBytes(1), 1024);
  EXPECT_EQ(convertMBtoBytes(10), 10'485'760);
  EXPECT_EQ(convertGBtoBytes(2), 2'147'483'648);
  EXPECT_EQ(convertKBtoBytes(-3), -3072);
  EXPECT_EQ(convertGBtoBytes(-1), -1'073'741'824);
  EXPECT_EQ(convertMBtoBytes(0), 0);
}

TEST(SizeConversion, OverflowIsAnErrorNotAWrap) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The largest counts that still fit, and one more.
  EXPECT_EQ(convertKBtoBytes(max / 1024), (max / 1024) * 1024);
  // max / 1024 is 2^53 - 1, whose product 2^63 - 1024 still fits. One more gives 2^63, a single
  // byte beyond the largest value.
  EXPECT_THROW(convertKBtoBytes(max / 1024 + 1), SizeOverflowError);
  EXPECT_THROW(convertMBtoBytes(max / (1 << 20) + 1), SizeOverflowError);
  EXPECT_THROW(convertGBtoBytes(max / (1 << 30) + 1), SizeOverflowError);
  // The lower limit is checked as well. For GB the smallest count that fits is -2^33, since -2^33
  // * 2^30 = -2^63.
  EXPECT_THROW(convertGBtoBytes(std::numeric_limits<std::int64_t>::min()), SizeOverflowError);
  // The most negative product fits exactly.
  EXPECT_EQ(convertGBtoBytes(-(std::int64_t{1} << 33)), std::numeric_limits<std::int64_t>::min());
}
