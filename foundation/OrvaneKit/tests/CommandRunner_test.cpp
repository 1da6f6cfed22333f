/*
 * Runs real shell commands through CommandRunner and checks the outcome, the entries of the
 * commands and, for the deadlines, the time taken. A run is given its commands, a time limit, a
 * flag to go on after a failing command and, in some tests, options. The outcome tells how the run
 * as a whole ended, while an entry stands for a command that finished, so the tests check the two
 * separately.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "foundation/OrvaneKit/CommandRunner.h"
#include "platform/testing/TempRoot.h"

using namespace OrvaneKit;
using Case = CommandRunner::CommandRunnerResult::Result::Case;
using std::chrono::steady_clock;

namespace {

// Long enough that no run here comes near it unless a test means to hit it.
constexpr std::int64_t generous = 120;

}  // namespace

TEST(CommandRunner, EmptyListSucceeds) {
  auto result = CommandRunner({}, generous, false).run();
  EXPECT_EQ(result.result().kind(), Case::success);
  EXPECT_TRUE(result.commandRunResults().empty());
}

TEST(CommandRunner, CollectsOutputErrorAndStatusOfEveryCommand) {
  // The flag must be true here, since status 2 of the first command would otherwise end the run.
  // The last command makes the shell send SIGTERM to itself.
  auto result =
      CommandRunner({"echo hi; exit 2", "printf 'x\\n' >&2; print -n out", "kill -TERM $$"},
                    generous, true)
          .run();
  EXPECT_EQ(result.result().kind(), Case::success);
  // Ends the test here if entries are missing, before the indexing below runs past the end.
  ASSERT_EQ(result.commandRunResults().size(), 3u);
  const auto& first = result.commandRunResults()[0];
  EXPECT_EQ(first.stdOut(), "hi\n");
  EXPECT_EQ(first.stdErr(), "");
  EXPECT_EQ(first.exitCode(), 2);
  EXPECT_GE(first.duration(), 1);
  EXPECT_EQ(result.commandRunResults()[1].stdOut(), "out");
  EXPECT_EQ(result.commandRunResults()[1].stdErr(), "x\n");
  EXPECT_EQ(result.commandRunResults()[1].exitCode(), 0);
  // Ended by a signal: the signal number stands as the status.
  EXPECT_EQ(result.commandRunResults()[2].exitCode(), 15);
}

TEST(CommandRunner, StopsAtTheFirstFailureUnlessToldToGoOn) {
  std::vector<std::string> commands{"echo one", "echo two; exit 3", "echo three"};

  auto stopped = CommandRunner(commands, generous, false).run();
  EXPECT_EQ(stopped.result().kind(), Case::commandError);
  // The failing command keeps its entry, so two of the three are present.
  ASSERT_EQ(stopped.commandRunResults().size(), 2u);
  EXPECT_EQ(stopped.commandRunResults()[1].exitCode(), 3);
  EXPECT_EQ(stopped.commandRunResults()[1].stdOut(), "two\n");

  auto all = CommandRunner(commands, generous, true).run();
  // With the flag set, status 3 does not change the outcome and shows only in the entry.
  EXPECT_EQ(all.result().kind(), Case::success);
  ASSERT_EQ(all.commandRunResults().size(), 3u);
  EXPECT_EQ(all.commandRunResults()[2].stdOut(), "three\n");
}

TEST(CommandRunner, DeadlineStopsARunningCommand) {
  auto start = steady_clock::now();
  auto result = CommandRunner({"echo early", "sleep 30"}, 3, false).run();
  EXPECT_EQ(result.result().kind(), Case::timedOut);
  // The first command finished in time and counts; the one cut off has no entry.
  ASSERT_EQ(result.commandRunResults().size(), 1u);
  EXPECT_EQ(result.commandRunResults()[0].stdOut(), "early\n");
  // The bound lies below the 30 seconds of the sleep, so a runner that waited for the sleep to end
  // would fail here.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(CommandRunner, DeadlineReachesCommandsThatIgnoreTermAndTheirChildren) {
  CommandRunner::Options options;
  options.terminationGrace = std::chrono::milliseconds(200);
  auto start = steady_clock::now();
  // The shell ignores SIGTERM and so does the sleep it starts (ignored signals are inherited);
  // a background child keeps the output pipe open as well.
  auto result = CommandRunner({"trap '' TERM; sleep 30 & sleep 30; wait"}, 1, false, options).run();
  EXPECT_EQ(result.result().kind(), Case::timedOut);
  EXPECT_TRUE(result.commandRunResults().empty());
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(CommandRunner, NoCommandStartsAfterTheDeadline) {
  // A limit of 0 or less has run out before the first command, so the outcome is timedOut and not
  // the success that an empty list gives.
  for (std::int64_t timeout : {0, -5}) {
    auto result = CommandRunner({"echo never"}, timeout, false).run();
    EXPECT_EQ(result.result().kind(), Case::timedOut) << timeout;
    EXPECT_TRUE(result.commandRunResults().empty()) << timeout;
  }
}

TEST(CommandRunner, MissingShellIsAnInternalError) {
  platform::testing::TempRoot root;
  CommandRunner::Options options;
  // The path lies under a fresh temporary root that holds no shell, so the launch itself fails.
  options.shell = root.path("/bin/zsh").string();
  auto result = CommandRunner({"echo a", "echo b"}, generous, false, options).run();
  EXPECT_EQ(result.result().kind(), Case::internalError);
  EXPECT_NE(result.result().internalErrorDescription()->find("No such file or directory"),
            std::string::npos);
  // A failed launch leaves no entry, even for the first command.
  EXPECT_TRUE(result.commandRunResults().empty());
}

// A runner that read one stream to its end before the other would leave the shell blocked on the
// full second pipe, and the run could not succeed.
TEST(CommandRunner, ReadsBothPipesWhileEitherFills) {
  // Far more than a pipe buffer on each stream, written interleaved.
  auto result = CommandRunner({"repeat 2000 { print -r -- ${(l:100::o:)} ; "
                               "print -r -- ${(l:100::e:)} >&2 }"},
                              generous, false)
                    .run();
  ASSERT_EQ(result.result().kind(), Case::success);
  const auto& r = result.commandRunResults()[0];
  // Each line is 100 letters and a newline, so each stream holds 2000 * 101 = 202000 bytes.
  EXPECT_EQ(r.stdOut().size(), 2000u * 101);
  EXPECT_EQ(r.stdErr().size(), 2000u * 101);
}

TEST(CommandRunner, InvalidUTF8BecomesReplacementCharacters) {
  // The shell's printf turns the octal escape into the byte 0xFF, which cannot occur in valid
  // UTF-8.
  auto result = CommandRunner({"printf 'a\\377b'"}, generous, false).run();
  ASSERT_EQ(result.result().kind(), Case::success);
  // EF BF BD is U+FFFD in UTF-8. The literal is split because a b straight after \xBD would be
  // read as another hex digit.
  EXPECT_EQ(result.commandRunResults()[0].stdOut(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(CommandRunner, DurationCoversTheCommandInWholeMilliseconds) {
  auto result = CommandRunner({"sleep 0.2"}, generous, false).run();
  ASSERT_EQ(result.result().kind(), Case::success);
  // 0.2 seconds is 200 ms. There is no upper bound, as a busy machine may take longer.
  EXPECT_GE(result.commandRunResults()[0].duration(), 200);
}
