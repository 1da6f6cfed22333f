// The daemon as a process: the ways out that need nothing of the system (usage, a bad option)
// end with their exit codes and leave the root untouched.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"

namespace {

class BootstrapProgramTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // No application listens: the run must not wait its full 3 s for one.
    ::setenv("ORV_BOOTSTRAP_TIMING", "listenerWait=0", 1);
  }
  void TearDown() override { ::unsetenv("ORV_BOOTSTRAP_TIMING"); }
};

TEST_F(BootstrapProgramTest, UsageAndABadOptionEndWithTheirStatesAndTouchNoFolder) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* firstLine;  // of standard output
  };
  const Case cases[] = {
      {{"-?"}, 0, "Usage:"},
      {{"--install", "--no-such-option"}, 39, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    platform::testing::PeerProcess daemon(BOOTSTRAP_HELPER, c.arguments);
    if (c.firstLine) {
      EXPECT_TRUE(daemon.waitForLine(c.firstLine));
    }
    EXPECT_EQ(daemon.wait(), c.exitCode);
    EXPECT_FALSE(std::filesystem::exists(tempRoot().path("/Library")));
  }
}

}  // namespace
