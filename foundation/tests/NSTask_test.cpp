/*
 * Launches real shell commands through launchTask and checks the return value, the captured text
 * and the exit status, then tests appendData directly without a process. A launch takes a Task, a
 * path, optional arguments and three optional output pointers. Every launch gets its own Task,
 * because one that has already been set up is refused. Status variables start at a value the
 * launch should not produce, so a missing or an unexpected write shows up.
 */
#include "foundation/NSTask+Orvane.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Data;
using platform::foundation::Pipe;
using platform::foundation::Task;

// Builds the same text that seq prints for this range, one number per line.
std::string numbers(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\n";
  return s;
}

// Counts bytes, which equals counting characters here because the text is plain ASCII. Text
// shorter than n comes back whole.
std::string tail(const std::string& s, std::size_t n) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

class TaskRunner : public platform::testing::TempRootTest {};

TEST_F(TaskRunner, KeepsTheTailsOfBothStreams) {
  Task task;
  std::string out, err;
  std::int32_t status = -1;
  EXPECT_TRUE(NSTask::launchTask(task, "/bin/sh",
                                 std::vector<std::string>{"-c", "seq 1 10000; seq 1 400 >&2"}, &out,
                                 &err, &status));
  EXPECT_EQ(status, 0);
  // Makes sure the output really exceeds the limit. The 10000 lines take 48894 bytes, of which the
  // last 32000 are kept; the error stream has 1492 and keeps 1000.
  ASSERT_GT(numbers(1, 10000).size(), 40000u);
  EXPECT_EQ(out, tail(numbers(1, 10000), 32000));
  EXPECT_EQ(err, tail(numbers(1, 400), 1000));
}

TEST_F(TaskRunner, ReportsTheExitStatusOrTheSignal) {
  // A signal is reported as its bare number, not in the shell's 128-plus-signal form, and counts
  // as failure like any non-zero exit. $$ is the shell's own process id, so the launched tool
  // itself is what dies.
  struct Case {
    const char* script;
    std::int32_t status;
    bool ok;
  } cases[] = {
      {"exit 0", 0, true},
      {"exit 3", 3, false},
      {"kill -TERM $$", SIGTERM, false},
  };
  for (const auto& c : cases) {
    Task task;
    std::int32_t status = -1;
    EXPECT_EQ(NSTask::launchTask(task, "/bin/sh", std::vector<std::string>{"-c", c.script}, nullptr,
                                 nullptr, &status),
              c.ok)
        << c.script;
    EXPECT_EQ(status, c.status) << c.script;
  }
}

// One mebibyte on each stream is more than a pipe normally holds. If nobody emptied the pipes, the
// tool would block while writing and never reach its exit.
TEST_F(TaskRunner, TalkativeToolRunsToItsEndWhenNoOutputIsAsked) {
  Task task;
  EXPECT_TRUE(NSTask::launchTask(
      task, "/bin/sh",
      std::vector<std::string>{"-c",
                               "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit 0"},
      nullptr, nullptr, nullptr));
}

TEST_F(TaskRunner, RefusesBlankPathsAndUsedTasks) {
  // Neither refusal below may write the status, so 42 must survive both calls.
  std::int32_t status = 42;
  Task blank;
  EXPECT_FALSE(NSTask::launchTask(blank, " \n", std::nullopt, nullptr, nullptr, &status));
  EXPECT_FALSE(blank.launchPath());

  Task used;
  // Setting a launch path is enough to make a task count as used, even though it has not run.
  used.setLaunchPath("/bin/true");
  EXPECT_FALSE(NSTask::launchTask(used, "/bin/true", std::nullopt, nullptr, nullptr, &status));
  EXPECT_EQ(used.processIdentifier(), 0);  // never started
  EXPECT_EQ(status, 42);
}

TEST_F(TaskRunner, AToolThatCannotStartIsAFailureWithAMessage) {
  Task task;
  std::string err;
  std::int32_t status = 0;
  const auto missing = tempRoot().path("/usr/bin/missing-tool").string();
  EXPECT_FALSE(NSTask::launchTask(task, missing, std::nullopt, nullptr, &err, &status));
  // Unlike a refusal, a failed start does write the status, using the shell's convention for a
  // command that was not found, and names the path in the error text.
  EXPECT_EQ(status, 127);
  EXPECT_NE(err.find(missing), std::string::npos) << err;
}

TEST_F(TaskRunner, DecodesCharactersWholeAndMarksBadBytes) {
  Task task;
  std::string out;
  // The two bytes of "é" in separate writes, then a byte that is not UTF-8.
  EXPECT_TRUE(NSTask::launchTask(
      task, "/bin/sh",
      std::vector<std::string>{"-c", "printf '\\303'; printf '\\251'; printf 'x\\377y'"}, &out,
      nullptr, nullptr));
  // Bytes 303 and 251 in octal are C3 A9. A lone first byte at the end of a chunk has to wait for
  // the next one, while FF can never be valid and becomes the replacement character U+FFFD.
  EXPECT_EQ(out, "\xC3\xA9x\xEF\xBF\xBDy");
}

TEST_F(TaskRunner, StopsReadingWhenTheToolEndsEvenIfItsChildKeepsThePipes) {
  // The shell gives background commands an empty input, so the script keeps this pipe on
  // descriptor 3. Waiting for end of file on the output would hang while the child lives, so the
  // tool's exit has to end the reading.
  auto in = Pipe::make();
  Task task;
  task.setStandardInput(Task::Stream::pipe(in));
  std::string out;
  // The background cat inherits both pipes and lives until we close its input.
  EXPECT_TRUE(NSTask::launchTask(
      task, "/bin/sh",
      std::vector<std::string>{"-c", "exec 3<&0; cat <&3 >/dev/null & echo started"}, &out, nullptr,
      nullptr));
  EXPECT_EQ(out, "started\n");
  // Closing comes after the checks; earlier, the child could exit and the test would prove
  // nothing.
  in->closeWriteEnd();
}

TEST(AppendData, KeepsTheLastCharacters) {
  auto data = [](std::string_view s) { return Data(s.begin(), s.end()); };
  // The limit counts UTF-16 units and keeps the end: "abcdef" with limit 4 gives "cdef". An emoji
  // takes two units, so with "c" it fits in 3; with limit 2 only "c" remains. False tells the
  // caller to hold the bytes until the character is complete.
  struct Case {
    std::string before;
    std::string chunk;
    std::uint64_t limit;
    bool ok;
    std::string after;
  } cases[] = {
      {"abc", "def", 4, true, "cdef"},
      {"", "abc", 10, true, "abc"},
      {"ab", "\xC3", 10, false, "ab"},  // half a character: refused, nothing appended
      {"ab",
       "\xF0\x9F\x98\x80"
       "c",
       3, true,
       "\xF0\x9F\x98\x80"
       "c"},  // emoji counts two
      {"ab",
       "\xF0\x9F\x98\x80"
       "c",
       2, true, "c"},                // never cut in half
      {"abc", "d", 0, true, "abc"},  // no limit: nothing done
  };
  for (const auto& c : cases) {
    std::string text = c.before;
    const Data d = data(c.chunk);
    EXPECT_EQ(NSTask::appendData(&d, &text, c.limit), c.ok) << c.chunk;
    EXPECT_EQ(text, c.after) << c.chunk;
  }
  std::string text = "x";
  // A null chunk or a null text counts as success with nothing to do.
  EXPECT_TRUE(NSTask::appendData(nullptr, &text, 5));
  EXPECT_EQ(text, "x");
  const Data d = data("y");
  EXPECT_TRUE(NSTask::appendData(&d, nullptr, 5));
}

}  // namespace
