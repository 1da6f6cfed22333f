/*
 * Pins the installer state numbers to their texts and to the failure, completion and retry
 * predicates, by walking one unbroken range against two hand-written tables and then trying the
 * ends of the 64-bit range.
 */
#include "Shared/OVNInstallerState.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

// Every value from -1 to 51 against its text and the three predicates.
TEST(OVNInstallerStateTest, TableOfEveryValue) {
  // A state missing from this set is expected not to be a failure, so a new failure number needs
  // an entry here.
  const std::set<std::int64_t> failures = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 21, 26, 27, 28,
                                           30, 34, 35, 36, 37, 38, 39, 40, 43, 44, 45, 47, 48};
  const std::map<std::int64_t, std::string> someTexts = {
      {-1, "Unknown state"},
      {0, "The installation was successful."},
      {7, "Failed authentication."},
      {9, "Failed to install."},
      {14, "Downloading"},
      {25, "Downloading"},
      {29, "Error message received - evaluating state."},
      {33, "configured"},
      {34, "Failed authentication."},
      {38, "Reinstall error. The product is already installed."},
      {45, "Failed to install."},
      {46, "Unknown state"},
      {48, "Installer could not register with Orvane"},
      {49, "Unknown state"},
      {50, "Registering"},
      {51, "Unknown state"},
  };
  for (std::int64_t state = -1; state <= 51; ++state) {
    SCOPED_TRACE(state);
    const bool failure = failures.count(state) != 0;
    EXPECT_EQ(isFailureState(state), failure);
    // State 28 is failure, completion and retry at once, while 14 is none of them.
    EXPECT_EQ(isCompletionState(state), failure || state == 0);
    EXPECT_EQ(isRetryState(state), state == 28);
    // Fatal on null, because the comparisons below build a std::string from the pointer.
    ASSERT_NE(getNameForState(state), nullptr);
    if (auto text = someTexts.find(state); text != someTexts.end()) {
      EXPECT_EQ(getNameForState(state), text->second);
    }
    // 46 and 49 are gaps inside the range, so they share the fallback text.
    if (state >= 0 && state <= 50 && state != 46 && state != 49) {
      EXPECT_NE(std::string(getNameForState(state)), "Unknown state");
    }
  }
  EXPECT_FALSE(isFailureState(INT64_MIN));
  EXPECT_FALSE(isCompletionState(INT64_MAX));
  EXPECT_STREQ(getNameForState(INT64_MIN), "Unknown state");
}

}  // namespace
