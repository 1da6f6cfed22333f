/*
 * Checks text splitting, integer parsing and prefix tests against tables of inputs and results,
 * then the conversion between chrono time points and broken-down time, and a guard that swaps a
 * variable's value for the length of a scope.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/orvlib/StringUtils.h"
#include "foundation/orvlib/TempValue.h"
#include "foundation/orvlib/TimeConvert.h"

namespace {

using orvlib::string::Split;
using orvlib::string::ToInteger;

TEST(StringSplit, KeepsEmptyPiecesAndGivesNoneForEmptyText) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  // A separator always has a piece on both sides, so "1..2" gives three pieces and "a." ends with
  // an empty one.
  const std::vector<Case> cases = {
      {"", {}},        {"1", {"1"}},      {"1.2.3", {"1", "2", "3"}}, {"1..2", {"1", "", "2"}},
      {".", {"", ""}}, {"a.", {"a", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.text, '.'), c.pieces) << c.text;
    EXPECT_EQ(Split(c.text, orvlib::string::Is{'.'}), c.pieces) << c.text;
  }
}

TEST(StringToInteger, AcceptsWholeTextsInRangeOnly) {
  struct Case {
    std::string text;
    int expected;
  };
  // The fallback passed in is -1, so an expected -1 means the text was refused. Leading blanks and
  // a sign are accepted, a trailing blank is not. The smallest int is written as -2147483647 - 1
  // because the literal 2147483648 does not fit an int before the minus applies.
  const std::vector<Case> cases = {
      {"42", 42},
      {"  7", 7},
      {"-3", -3},
      {"+5", 5},
      {"", -1},
      {"x", -1},
      {"12a", -1},
      {"1 ", -1},
      {"+", -1},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"-2147483648", -2147483647 - 1},
      {"-2147483649", -1},
      {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToInteger(c.text, -1), c.expected) << c.text;
  }
}

TEST(StringStartsWith, ComparesPrefixBytes) {
  EXPECT_TRUE(orvlib::string::StartsWith("suite/x", "suite/"));
  EXPECT_TRUE(orvlib::string::StartsWith("abc", ""));
  EXPECT_FALSE(orvlib::string::StartsWith("sui", "suite/"));
  EXPECT_FALSE(orvlib::string::StartsWith("Suite/x", "suite/"));
}

TEST(ChronoTimeConvert, RoundTripsWholeSeconds) {
  using namespace std::chrono;
  // This is 2023-11-14 22:13:20 UTC plus 999 ms, so tm_year is 2023 - 1900 = 123. The milliseconds
  // must be dropped, not rounded up to second 21.
  const system_clock::time_point t =
      system_clock::time_point{seconds{1700000000}} + milliseconds{999};
  const std::tm tm = orvlib::time::TimeConvert::ChronoTimePointToStdTm(t);
  EXPECT_EQ(tm.tm_year, 123);
  EXPECT_EQ(tm.tm_sec, 20);
  EXPECT_EQ(orvlib::time::TimeConvert::StdTmToChronoTimePoint(tm),
            system_clock::time_point{seconds{1700000000}});
}

TEST(TempValue, RestoresTheValueAlsoAfterAnException) {
  std::function<int()> callback = [] { return 1; };
  try {
    // The throw destroys guard while the stack unwinds, before the handler is entered, so the
    // callback must return 1 again below.
    utilities::TempValue<std::function<int()>> guard(callback, [] { return 2; });
    EXPECT_EQ(callback(), 2);
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(callback(), 1);
}

}  // namespace
