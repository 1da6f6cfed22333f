/*
 * Checks that a forked child's exit status, or the signal that ended it, and its output reach the
 * parent.
 */
#include "platform/testing/ForkedChild.h"

#include <signal.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace platform::testing {
namespace {

TEST(ForkedChildTest, AnswersTheChildsEndAndOutput) {
  struct Case {
    const char* what;
    std::function<int()> body;
    int status;
    std::string output;
  };
  // The printf returns 18, so the first body ends with 3 without flushing its text itself; SIGTERM
  // is 15, so the second case expects 143.
  const Case cases[] = {
      {"exit status and buffered output",
       [] { return std::printf("left in the buffer") > 0 ? 3 : 1; }, 3, "left in the buffer"},
      {"ended by a signal", [] { return ::raise(SIGTERM); }, 128 + SIGTERM, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForkedChild child(c.body);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), c.status);
    EXPECT_EQ(child.output(), c.output);
    EXPECT_EQ(child.wait(), -1);  // reaped once
  }
}

}  // namespace
}  // namespace platform::testing
