/*
 * Runs the log sinks on real files and compares the result with exact texts and sizes. Fixed
 * metadata makes each line predictable, so size limits can be worked out in lines of 60 bytes.
 * Sinks are driven directly or through a Logger. The shared sink queues its lines and has written
 * them by the time it is destroyed, so its cases read the final content after the sink's scope has
 * closed. Contention for its lock is tested with a second descriptor and with forked processes.
 */
#include "foundation/orvlib/LogSinks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/orvlib/FileUtils.h"
#include "foundation/orvlib/Logging.h"
#include "foundation/orvlib/TimeConvert.h"
#include "platform/testing/ForkedChild.h"
#include "platform/testing/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace orvlib::logging;
using orvlib::file::FileUtils::ReadFileText;
using platform::testing::TempRoot;

// Every line of these tests is exactly 60 bytes: a 41-byte prefix, 18 characters, a line feed.
constexpr std::size_t kLineSize = 60;

// The epoch as time and 1 for both ids give a prefix that is the same in each run.
LogMetadata FixedMetadata() {
  LogMetadata m;
  m.level = LogLevel::Info;
  m.time = orvlib::time::TimeConvert::TimeToStdTm(0);
  m.processId = 1;
  m.threadId = 1;
  return m;
}

// "message " takes 8 characters and the padded number 10; the 19th place is for the ending zero.
// Message(1) is "message 0000000001".
std::string Message(int n) {
  char text[19];
  std::snprintf(text, sizeof text, "message %010d", n);
  return text;
}

std::string Line(int n) { return FormatFullLogMessage(FixedMetadata(), Message(n)); }

// A missing file reads as empty, so comparing with "" does not prove that the file exists.
std::string Read(const fs::path& path) {
  return fs::exists(path) ? ReadFileText(path) : std::string();
}

// Replaces earlier content. The unnamed stream closes, and so flushes, at the end of the
// statement.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(SingleFile, TruncateEmptiesAndAppendKeeps) {
  TempRoot root;
  const fs::path file = root.root() / "single.log";
  // Guards the figure of 60 bytes on which the size limits below rest.
  ASSERT_EQ(Line(1).size(), kLineSize);
  // The number 7 stands for a mode outside the two named ones and is expected to act like Append.
  for (auto [mode, expected] :
       {std::pair{OpenMode::Truncate, Line(1)}, std::pair{OpenMode::Append, "old\n" + Line(1)},
        std::pair{static_cast<OpenMode>(7), "old\n" + Line(1)}}) {
    WriteText(file, "old\n");
    Logger logger;
    logger.SetupSingleFile(file, LogLevel::Debug, mode);
    logger.Log(FixedMetadata(), Message(1));
    logger.Shutdown();
    EXPECT_EQ(Read(file), expected) << static_cast<int>(mode);
  }
  const fs::path fresh = root.root() / "fresh.log";
  SingleFile created(fresh, LogLevel::Debug, OpenMode::Append);
  // The masked value is none only when all six group and other bits are clear.
  EXPECT_EQ(fs::status(fresh).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

TEST(SingleFile, FiltersBelowItsLevel) {
  TempRoot root;
  const fs::path file = root.root() / "single.log";
  SingleFile sink(file, LogLevel::Warning, OpenMode::Truncate);
  LogMetadata m = FixedMetadata();
  // The metadata still says Info here, one call before the level is raised to Error.
  sink.Log(m, "info dropped");
  m.level = LogLevel::Error;
  sink.Log(m, "error kept");
  EXPECT_EQ(Read(file), FormatFullLogMessage(m, "error kept"));
}

TEST(FileSinks, RefuseHardLinkedAndSymbolicallyLinkedFiles) {
  TempRoot root;
  const fs::path victim = root.root() / "victim";
  WriteText(victim, "precious\n");
  const fs::path hardLink = root.root() / "hard.log";
  const fs::path softLink = root.root() / "soft.log";
  fs::create_hard_link(victim, hardLink);
  fs::create_symlink(victim, softLink);

  // Truncate is the telling mode for the single file: following the link would empty the victim
  // before any line is written.
  for (const fs::path& path : {hardLink, softLink}) {
    Logger logger;
    logger.SetupSingleFile(path, LogLevel::Debug, OpenMode::Truncate);
    // A limit of 10 bytes is below one line, so a sink that accepted the file would also roll it
    // over at once.
    logger.SetupRollingFile(path, LogLevel::Debug, 10);
    logger.Log(FixedMetadata(), Message(1));
    logger.Shutdown();
    EXPECT_EQ(Read(victim), "precious\n") << path;
  }
  EXPECT_FALSE(OrvaneCreateFile(softLink, OpenMode::Append).IsValid());
  EXPECT_FALSE(OrvaneCreateFile(hardLink, OpenMode::Append).IsValid());
  // OpenLockFile() is given the log's path and adds ".lock" itself, so the link sits at that name.
  fs::create_symlink(victim, root.root() / "shared.log.lock");
  EXPECT_FALSE(OpenLockFile(root.root() / "shared.log").IsValid());
  EXPECT_EQ(Read(victim), "precious\n");
}

TEST(FileSinks, AFifoInPlaceOfTheLogOrItsLockIsRefusedAtOnceAndSaidOnce) {
  TempRoot root;
  const fs::path fifo = root.root() / "fifo.log";
  const fs::path shared = root.root() / "shared.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root.root() / "shared.log.lock").c_str(), 0600), 0);

  ::testing::internal::CaptureStderr();
  // Without a reader, a blocking open of either FIFO would never return.
  EXPECT_FALSE(OrvaneCreateFile(fifo, OpenMode::Append).IsValid());
  EXPECT_FALSE(OrvaneCreateFile(fifo, OpenMode::Truncate).IsValid());
  EXPECT_FALSE(OpenLockFile(shared).IsValid());
  {
    // The third attempt on the same FIFO, after the two direct calls; its refusal must not add a
    // second message.
    Logger logger;
    logger.SetupSingleFile(fifo, LogLevel::Debug, OpenMode::Append);
    logger.Log(FixedMetadata(), Message(1));
    logger.Shutdown();
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string fifoLine = "not logging to " + fifo.string() + ": not a regular file\n";
  EXPECT_NE(said.find(fifoLine), std::string::npos) << said;
  // First and last position agree when the text occurs once; the check before rules out that both
  // are npos.
  EXPECT_EQ(said.find(fifoLine), said.rfind(fifoLine)) << said;  // once
  EXPECT_NE(said.find("not logging to " + shared.string() + ".lock"), std::string::npos) << said;
}

TEST(Generations, NamesKeepTheExtension) {
  EXPECT_EQ(GenerationPath("/d/x.log", 1), fs::path("/d/x.1.log"));
  EXPECT_EQ(GenerationPath("/d/x.log", 5), fs::path("/d/x.5.log"));
  EXPECT_EQ(GenerationPath("/d/x", 3), fs::path("/d/x.3"));
  // The number goes before the last extension only, so ".tar" stays with the name.
  EXPECT_EQ(GenerationPath("/d/a.tar.gz", 2), fs::path("/d/a.tar.2.gz"));
}

TEST(RollingFile, RollsOverWhenTheFileGrowsPastItsMaximum) {
  TempRoot root;
  const fs::path file = root.root() / "roll.log";
  Logger logger;
  logger.SetupRollingFile(file, LogLevel::Debug, 100);
  logger.Log(FixedMetadata(), Message(1));
  EXPECT_EQ(Read(file), Line(1));
  logger.Log(FixedMetadata(), Message(2));  // 120 bytes > 100: rolled
  // The line that crosses the limit stays in the old file: the size is tested after writing, not
  // before.
  EXPECT_EQ(Read(root.root() / "roll.1.log"), Line(1) + Line(2));
  EXPECT_EQ(Read(file), "");
  logger.Log(FixedMetadata(), Message(3));
  EXPECT_EQ(Read(file), Line(3));
}

TEST(RollingFile, KeepsFiveGenerationsNewestFirst) {
  TempRoot root;
  const fs::path file = root.root() / "roll.log";
  Logger logger;
  logger.SetupRollingFile(file, LogLevel::Debug, 50);  // every line rolls the file over
  for (int n = 1; n <= 6; ++n) logger.Log(FixedMetadata(), Message(n));
  logger.Shutdown();
  EXPECT_EQ(Read(file), "");
  for (int g = 1; g <= 5; ++g) {
    EXPECT_EQ(Read(GenerationPath(file, g)), Line(7 - g)) << g;
  }
  EXPECT_FALSE(fs::exists(GenerationPath(file, 6)));
  std::size_t entries =
      std::distance(fs::directory_iterator(root.root()), fs::directory_iterator());
  // Five generations and the live file, which therefore exists again, empty, after the last
  // rollover.
  EXPECT_EQ(entries, 6u);
}

TEST(RollingFile, SameLogPathOnlyChangesTheLevel) {
  TempRoot root;
  const fs::path file = root.root() / "roll.log";
  Logger logger;
  logger.SetupRollingFile(file, LogLevel::Debug, 100);
  logger.SetupRollingFile(file, LogLevel::Info, 1000000);  // the size stays 100
  EXPECT_EQ(logger.GetLogLevel(), LogLevel::Info);
  LogMetadata debug = FixedMetadata();
  debug.level = LogLevel::Debug;
  logger.Log(debug, "dropped");
  logger.Log(FixedMetadata(), Message(1));
  logger.Log(FixedMetadata(), Message(2));
  // Two lines make 120 bytes. They roll under the first limit of 100 and would not under 1000000.
  EXPECT_EQ(Read(root.root() / "roll.1.log"), Line(1) + Line(2));
}

TEST(RollingFile, KeepsLoggingWhenARenameFails) {
  TempRoot root;
  const fs::path file = root.root() / "roll.log";
  // Every generation is a folder with content, so moving generation 4 onto 5 fails.
  for (int g = 1; g <= 5; ++g) fs::create_directories(GenerationPath(file, g) / std::to_string(g));
  Logger logger;
  logger.SetupRollingFile(file, LogLevel::Debug, 100);
  for (int n = 1; n <= 4; ++n) logger.Log(FixedMetadata(), Message(n));
  // The file is past 100 bytes from the second line on, yet a failed rollover must neither lose a
  // line nor stop the log.
  EXPECT_EQ(Read(file), Line(1) + Line(2) + Line(3) + Line(4));

  fs::remove_all(GenerationPath(file, 5));  // the obstacle goes: the next line rolls over
  logger.Log(FixedMetadata(), Message(5));
  logger.Log(FixedMetadata(), Message(6));
  EXPECT_EQ(Read(root.root() / "roll.1.log"), Line(1) + Line(2) + Line(3) + Line(4) + Line(5));
  // The folders moved up one place: the one created as generation 1, with "1" inside, is now
  // generation 2.
  EXPECT_TRUE(fs::is_directory(GenerationPath(file, 2) / "1"));
  EXPECT_EQ(Read(file), Line(6));
}

TEST(RenameFileOrThrow, MissingSourceIsNotAnErrorOtherFailuresAre) {
  TempRoot root;
  EXPECT_NO_THROW(RenameFileOrThrow(root.root() / "missing", root.root() / "to"));
  fs::create_directories(root.root() / "full/x");
  WriteText(root.root() / "file", "f");
  try {
    RenameFileOrThrow(root.root() / "file", root.root() / "full");
    FAIL();
  } catch (const std::system_error& error) {
    // rename() cannot put a plain file in place of a directory, which gives EISDIR.
    EXPECT_EQ(error.code().value(), EISDIR);
    // rfind() from position 0 can match only at the start, so this is a prefix test that leaves
    // the platform's text open.
    EXPECT_EQ(std::string(error.what())
                  .rfind("Failed to commit " + (root.root() / "file").string() + " to " +
                             (root.root() / "full").string() + ": ",
                         0),
              0u);
  }
}

TEST(Console, WritesTheConsoleFormToStandardError) {
  TempRoot root;
  const fs::path captured = root.root() / "stderr";
  // A copy of the real standard error, needed to restore descriptor 2 once the logger is gone.
  int saved = ::dup(2);
  int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  {
    Logger logger;
    logger.SetupConsole(LogLevel::Info);
    LogMetadata debug = FixedMetadata();
    debug.level = LogLevel::Debug;
    logger.Log(debug, "hidden");
    logger.Log(FixedMetadata(), "shown\n");
  }
  ::dup2(saved, 2);
  ::close(saved);
  // The message's own line feed is not doubled, and the Debug line is missing because the level is
  // Info.
  EXPECT_EQ(Read(captured), "00:00:00.000Z [    1:    1] I shown\n");
}

// --- Shared rolling file

TEST(SharedRollingFile, WritesEveryQueuedLineBeforeTheSinkIsDestroyed) {
  TempRoot root;
  const fs::path file = root.root() / "shared.log";
  std::string expected;
  {
    Logger logger;
    // 500 lines take 30000 bytes, far below 1048576, so no rollover splits the expected text.
    logger.SetupSharedRollingFile(file, LogLevel::Debug, 1 << 20);
    for (int n = 0; n < 500; ++n) {
      logger.Log(FixedMetadata(), Message(n));
      expected += Line(n);
    }
  }
  EXPECT_EQ(Read(file), expected);
  EXPECT_TRUE(fs::exists(root.root() / "shared.log.lock"));
}

TEST(SharedRollingFile, RollsOverAndKeepsGenerations) {
  TempRoot root;
  const fs::path file = root.root() / "shared.log";
  {
    SharedRollingFile sink(file, LogLevel::Debug, 100);
    for (int n = 1; n <= 3; ++n) sink.Log(FixedMetadata(), Message(n));
  }
  // However the lines were batched, the file rolls once it is past 100 bytes.
  EXPECT_EQ(Read(root.root() / "shared.1.log") + Read(file), Line(1) + Line(2) + Line(3));
  // Either two lines (120 bytes) roll and the third stays, or all three (180 bytes) roll and
  // nothing stays; both outcomes satisfy these bounds.
  EXPECT_GT(fs::file_size(root.root() / "shared.1.log"), 100u);
  EXPECT_LE(fs::file_size(file), 100u);
}

TEST(SharedRollingFile, WaitsForAnotherWriterInsteadOfDroppingLines) {
  TempRoot root;
  const fs::path file = root.root() / "shared.log";
  const fs::path lockPath = root.root() / "shared.log.lock";
  std::string expected;
  {
    SharedRollingFile sink(file, LogLevel::Debug, 1 << 20);
    // flock() belongs to the open file description, so a second open() competes with the sink even
    // within one process. Without O_CREAT the open succeeds only if the sink's constructor has
    // already made the lock file.
    int other = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);  // as another process holding the lock
    for (int n = 0; n < 3; ++n) {
      sink.Log(FixedMetadata(), Message(n));
      expected += Line(n);
    }
    // Long enough for the writer to find the lock taken more than once; the result must not
    // depend on it.
    orvlib::time::SleepFor(std::chrono::milliseconds(700));
    // Log() has returned three times although nothing could be written: the lines wait in the
    // queue.
    EXPECT_EQ(Read(file), "");
    ::flock(other, LOCK_UN);
    ::close(other);
  }
  // The lock was given up before the sink's scope ended, so its destructor could still write the
  // waiting lines.
  EXPECT_EQ(Read(file), expected);
}

TEST(SharedRollingFile, WritesNothingWithoutItsLockFile) {
  TempRoot root;
  const fs::path file = root.root() / "shared.log";
  fs::create_directories(root.root() / "shared.log.lock");  // cannot be opened as a file
  {
    Logger logger;
    logger.SetupSharedRollingFile(file, LogLevel::Debug, 1 << 20);
    logger.Log(FixedMetadata(), Message(1));
  }
  // The log file itself could be opened; the missing lock alone keeps the line out.
  EXPECT_EQ(Read(file), "");
}

// Children log through their own shared sinks on one path at the same time.
TEST(SharedRollingFile, ProcessesSharingAPathLoseAndInterleaveNoLine) {
  TempRoot root;
  const fs::path file = root.root() / "shared.log";
  constexpr int kChildren = 3;
  constexpr int kLines = 400;
  // A file rolls at 401 lines (24060 bytes) or later, so 1200 lines cause at most two rollovers
  // and none falls off the fifth generation.
  constexpr std::uint64_t kMaximum = 24000;  // about 72 kB in all: a few rollovers, under 5

  std::vector<std::unique_ptr<platform::testing::ForkedChild>> children;
  for (int child = 0; child < kChildren; ++child) {
    // The logger is built inside the child, so each process opens the lock file itself. A
    // descriptor inherited over fork would share one flock() and exclude nobody.
    children.push_back(std::make_unique<platform::testing::ForkedChild>([&file, child] {
      Logger logger;
      logger.SetupSharedRollingFile(file, LogLevel::Debug, kMaximum);
      for (int n = 0; n < kLines; ++n) {
        LogMetadata m = FixedMetadata();
        // The child's number takes the place of the process id and later tells whose line it is.
        m.processId = child;
        logger.Log(m, Message(n));
      }
      // The logger is destroyed as the lambda returns, which writes what is still queued.
      return 0;
    }));
    ASSERT_TRUE(children.back()->started());
  }
  for (auto& child : children) ASSERT_EQ(child->wait(), 0);

  // Oldest generation first, so every child's lines must appear in order.
  std::string all;
  for (int g = 5; g >= 1; --g) {
    const fs::path generation = GenerationPath(file, g);
    if (!fs::exists(generation)) continue;
    EXPECT_GT(fs::file_size(generation), kMaximum) << "rolled over early: " << generation;
    // A file of at most 24000 bytes can grow by one batch, and a batch holds at most one child's
    // 400 lines, so 48000 is the ceiling.
    EXPECT_LE(fs::file_size(generation), kMaximum + kLines * kLineSize) << generation;
    all += Read(generation);
  }
  EXPECT_TRUE(fs::exists(GenerationPath(file, 1)));
  all += Read(file);

  // The first group is the child, padded to five places as in "[    2:    1]", the second the
  // message number. A line torn or mixed with another does not match.
  const std::regex linePattern(
      R"(1970-01-01T00:00:00\.000Z \[    ([0-9]):    1\] I message ([0-9]{10}))");
  std::map<int, int> next;
  std::istringstream lines(all);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, linePattern)) << "broken line: " << line;
    int child = std::stoi(match[1]);
    // operator[] starts each child at 0, so a lost, repeated or swapped line breaks the sequence.
    EXPECT_EQ(std::stoi(match[2]), next[child]) << "child " << child;
    next[child] = std::stoi(match[2]) + 1;
    ++count;
  }
  // Lines missing at the end of a child's run leave its sequence intact; the total of 1200 reveals
  // them.
  EXPECT_EQ(count, kChildren * kLines);
}

}  // namespace
