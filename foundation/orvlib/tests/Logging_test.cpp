/*
 * Exercises the logging library from line formatting up to process exit. Most tests build a local
 * Logger, attach a Capture callback or a file under a TempRoot, log a few messages and compare
 * what arrived. Tests of the ORVLIB_LOG statement first point ThreadLogger() at their local
 * logger, because the statement takes no logger argument. The global logger receives messages only
 * inside a child process, so its sinks do not leak into the other tests.
 */
#include "foundation/orvlib/Logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/orvlib/FileUtils.h"
#include "foundation/orvlib/TimeConvert.h"
#include "platform/testing/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace orvlib::logging;
using platform::testing::TempRoot;

struct Captured {
  LogMetadata metadata;
  std::string text;
};

// A callback sink that keeps what it receives.
struct Capture {
  std::vector<Captured> lines;
  // The callback holds a pointer to this object, so the Capture must stay in place and alive while
  // the logger may still call it. Nothing here locks, so it suits tests that log from one thread.
  LogCallback callback() {
    return [this](const LogMetadata& m, const std::string& t) { lines.push_back({m, t}); };
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
  }
};

// Fixed values instead of the clock and the real ids let expected lines be written out in full.
// The seconds count from the Unix epoch, so 0 gives 1970-01-01T00:00:00.
LogMetadata Metadata(LogLevel level, std::int64_t seconds, std::int64_t ms, std::int32_t pid,
                     std::uint64_t tid) {
  LogMetadata m;
  m.level = level;
  m.time = orvlib::time::TimeConvert::TimeToStdTm(seconds);
  m.milliseconds = ms;
  m.processId = pid;
  m.threadId = tid;
  return m;
}

// Points this thread's statements at a logger for one test.
class BindThreadLogger {
 public:
  // The old reference is saved in the initializer, before the body rebinds it. The assignment
  // makes the wrapper refer to another logger and does not copy a Logger.
  explicit BindThreadLogger(Logger& logger) : previous_(ThreadLogger()) { ThreadLogger() = logger; }
  // Declare the binder after its logger: it is then destroyed first, and the thread never keeps a
  // reference to a dead logger.
  ~BindThreadLogger() { ThreadLogger() = previous_; }

 private:
  std::reference_wrapper<Logger> previous_;
};

TEST(LogFormat, FullAndConsoleLinesByteForByte) {
  // 2023-11-14T22:13:20 UTC
  const auto m = Metadata(LogLevel::Warning, 1700000000, 7, 42, 123456);
  // Milliseconds are padded with zeros to three digits (7 becomes 007) and ids with spaces to five
  // (42 gets three). The six-digit thread id is wider than its field and is printed whole.
  EXPECT_EQ(FormatFullLogMessage(m, "hello"), "2023-11-14T22:13:20.007Z [   42:123456] W hello\n");
  EXPECT_EQ(FormatConsoleLogMessage(m, "hello"), "22:13:20.007Z [   42:123456] W hello\n");
  EXPECT_EQ(FormatFullLogMessage(Metadata(LogLevel::Debug, 0, 999, 123456, 3), "x"),
            "1970-01-01T00:00:00.999Z [123456:    3] D x\n");
  // Off is a threshold and not a level for messages, so it has no letter of its own and shows as a
  // question mark.
  EXPECT_EQ(FormatFullLogMessage(Metadata(LogLevel::Off, 0, 0, 1, 1), "x"),
            "1970-01-01T00:00:00.000Z [    1:    1] ? x\n");
  // Another spelling of the format goes the general way and agrees.
  EXPECT_EQ(FormatLogMessage(std::string("%FT%T").c_str(), m, "hello"),
            FormatFullLogMessage(m, "hello"));
  const auto letters = {
      std::pair{LogLevel::Info, 'I'}, {LogLevel::Error, 'E'}, {LogLevel::Always, 'A'}};
  for (auto [level, letter] : letters) {
    EXPECT_EQ(FormatFullLogMessage(Metadata(level, 0, 0, 1, 1), "m"),
              std::string("1970-01-01T00:00:00.000Z [    1:    1] ") + letter + " m\n");
  }
}

TEST(LogFormat, SanitisesControlBytesAndKeepsUtf8) {
  // A carriage return before a newline disappears, a newline gains a tab so that continuation
  // lines are indented, and trailing whitespace is cut. Other control bytes below 0x20 become
  // \xNN, while tabs, 0x7f and bytes from 0x80 up pass unchanged. The case with a zero byte gives
  // its length, 5, because the string would otherwise end at that byte.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\r\nb  ", "a\n\tb"},
      {std::string("esc\x1b[0m"), "esc\\x1b[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"tab\tkept", "tab\tkept"},
      {"trailing \t\r\n\v\f", "trailing"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \x7f", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \x7f"},
      {"", ""},
      // Past the first words of plain text, which are copied eight bytes at a time.
      {"a longer line of plain text\x01 then more", "a longer line of plain text\\x01 then more"},
      {"sixteen bytes ok\nsecond line", "sixteen bytes ok\n\tsecond line"},
      {"exactly8\x1f", "exactly8\\x1f"},
      {"a line of more than eight bytes\twith a tab",
       "a line of more than eight bytes\twith a tab"},
      {"gr\xc3\xbc\xc3\x9f\xc3\xbc\xc3\x9f\xc3\xbc\xc3\x9f \x7f\x80\xff end",
       "gr\xc3\xbc\xc3\x9f\xc3\xbc\xc3\x9f\xc3\xbc\xc3\x9f \x7f\x80\xff end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeMessage(c.in), c.out) << c.in;
  }
}

TEST(LogLevels, NamesAndInvalidLevels) {
  EXPECT_EQ(LogLevelName(LogLevel::Debug), "Debug");
  EXPECT_EQ(LogLevelName(LogLevel::Off), "Off");
  try {
    LogLevelName(static_cast<LogLevel>(6));
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Invalid orvlib::logging::LogLevel 6");
  }
  try {
    // The message prints the value as an unsigned 64-bit number, so -1 appears as 2^64 - 1.
    LogLevelName(static_cast<LogLevel>(-1));
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Invalid orvlib::logging::LogLevel 18446744073709551615");
  }
  Logger logger;
  Capture capture;
  EXPECT_THROW(logger.SetupCallback(capture.callback(), static_cast<LogLevel>(9)),
               std::logic_error);
  // The rejected call must leave no sink behind, so the logger still reports Off.
  EXPECT_EQ(logger.GetLogLevel(), LogLevel::Off);
}

TEST(Logger, NewLoggerIsDisabled) {
  Logger logger;
  EXPECT_EQ(logger.GetLogLevel(), LogLevel::Off);
  logger.Log(LogLevel::Always, "nobody listens");  // no sink, nothing happens
}

TEST(Logger, EffectiveLevelIsTheMostVerboseSink) {
  TempRoot root;
  Logger logger;
  Capture capture;
  logger.SetupCallback(capture.callback(), LogLevel::Warning);
  const fs::path file = root.root() / "single.log";
  logger.SetupSingleFile(file, LogLevel::Debug, OpenMode::Truncate);
  // The logger has to let through whatever its most verbose sink wants: Debug for the file wins
  // over Warning for the callback. Each sink then applies its own threshold, which is why Info
  // below reaches the file alone.
  EXPECT_EQ(logger.GetLogLevel(), LogLevel::Debug);

  logger.Log(LogLevel::Info, "info only to the file");
  logger.Log(LogLevel::Error, "error to both");
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"error to both"});
  // The file is read while the logger is still open, so a line must be visible there once Log has
  // returned.
  const std::string content = orvlib::file::FileUtils::ReadFileText(file);
  EXPECT_NE(content.find(" I info only to the file\n"), std::string::npos);
  EXPECT_NE(content.find(" E error to both\n"), std::string::npos);
}

TEST(Logger, SetLogLevelRelevelsEverySink) {
  TempRoot root;
  Logger logger;
  Capture capture;
  logger.SetupCallback(capture.callback(), LogLevel::Debug);
  logger.SetupSingleFile(root.root() / "f.log", LogLevel::Error, OpenMode::Append);
  // This moves the two sinks in opposite directions: the callback goes up from Debug and the file
  // comes down from Error. The dropped Debug line proves the first, the Info line found in the
  // file the second.
  logger.SetLogLevel(LogLevel::Info);
  EXPECT_EQ(logger.GetLogLevel(), LogLevel::Info);
  logger.Log(LogLevel::Debug, "dropped");
  logger.Log(LogLevel::Info, "kept");
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"kept"});
  EXPECT_NE(orvlib::file::FileUtils::ReadFileText(root.root() / "f.log").find(" I kept"),
            std::string::npos);

  // Off lies above Always, so even an Always message is discarded and the count stays at one.
  logger.SetLogLevel(LogLevel::Off);
  logger.Log(LogLevel::Always, "disabled");
  EXPECT_EQ(capture.lines.size(), 1u);
}

TEST(Logger, StampsTimeProcessAndThread) {
  Logger logger;
  Capture capture;
  logger.SetupCallback(capture.callback(), LogLevel::Debug);
  const auto before = std::chrono::system_clock::now();
  logger.Log(LogLevel::Info, "stamped");
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(capture.lines.size(), 1u);
  const auto& m = capture.lines[0].metadata;
  EXPECT_EQ(m.level, LogLevel::Info);
  EXPECT_EQ(m.processId, ::getpid());
  EXPECT_EQ(m.threadId, static_cast<std::uint64_t>(::pthread_self()));
  EXPECT_GE(m.milliseconds, 0);
  EXPECT_LE(m.milliseconds, 999);
  const auto stamped =
      std::chrono::system_clock::from_time_t(orvlib::time::TimeConvert::StdTmToTime(m.time)) +
      std::chrono::milliseconds(m.milliseconds);
  // The stamp carries whole milliseconds only, so it can lie slightly before the first clock
  // reading. With a reading of 5.0007 s the stamp may be 5.000 s, hence the rounding down here.
  // The upper bound needs none, since truncation only moves the stamp earlier.
  EXPECT_GE(stamped, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(stamped, after);
}

TEST(Logger, OutOfRangeMessageLevelsAreDropped) {
  Logger logger;
  Capture capture;
  logger.SetupCallback(capture.callback(), LogLevel::Debug);
  logger.Log(static_cast<LogLevel>(6), "six");
  logger.Log(static_cast<LogLevel>(-3), "negative");
  // The overload that takes ready metadata checks the level too.
  logger.Log(Metadata(static_cast<LogLevel>(77), 0, 0, 1, 1), "metadata");
  EXPECT_TRUE(capture.lines.empty());
  logger.Log(Metadata(LogLevel::Error, 0, 0, 1, 1), "given metadata");
  ASSERT_EQ(capture.lines.size(), 1u);
  // Metadata passed in by the caller is delivered as given: the process id stays 1 and is not
  // replaced by the real one.
  EXPECT_EQ(capture.lines[0].metadata.processId, 1);
}

TEST(Logger, CallbackGetsTheRawTextAndItsExceptionsAreSwallowed) {
  Logger logger;
  Capture capture;
  logger.SetupCallback(capture.callback(), LogLevel::Debug);
  logger.Log(LogLevel::Info, "raw\r\n\x1b  ");
  ASSERT_EQ(capture.lines.size(), 1u);
  // The callback sees the text before any sanitising, so the carriage return, the escape byte and
  // the trailing blanks are all still there.
  EXPECT_EQ(capture.lines[0].text, "raw\r\n\x1b  ");

  int calls = 0;
  // A logger has one callback slot, so this call replaces the capture instead of adding a second
  // receiver.
  logger.SetupCallback(
      [&](const LogMetadata&, const std::string&) {
        ++calls;
        throw std::runtime_error("x");
      },
      LogLevel::Debug);
  EXPECT_NO_THROW(logger.Log(LogLevel::Info, "one"));
  EXPECT_NO_THROW(logger.Log(LogLevel::Info, "two"));
  // Two calls show that a throwing callback stays installed after its first exception.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(capture.lines.size(), 1u);  // the first callback was replaced
}

TEST(Logger, ShutdownEmptiesTheLoggerAndItCanBeSetUpAgain) {
  Logger logger;
  Capture first;
  logger.SetupCallback(first.callback(), LogLevel::Debug);
  logger.Shutdown();
  EXPECT_EQ(logger.GetLogLevel(), LogLevel::Off);
  logger.Log(LogLevel::Always, "after shutdown");
  EXPECT_TRUE(first.lines.empty());

  Capture second;
  logger.SetupCallback(second.callback(), LogLevel::Info);
  logger.Log(LogLevel::Info, "again");
  ASSERT_EQ(second.texts(), std::vector<std::string>{"again"});
  // Setting up again after a shutdown must also bring back the stamping of the process id.
  EXPECT_EQ(second.lines[0].metadata.processId, ::getpid());
}

TEST(Logger, ShutdownWhileOtherThreadsLogIsSafe) {
  Logger logger;
  std::atomic<bool> done{false};
  // Atomic because the callback runs on the logging threads. The total is not checked, since
  // messages that fall between a shutdown and the next setup have no sink.
  std::atomic<int> received{0};
  auto setup = [&] {
    logger.SetupCallback([&](const LogMetadata&, const std::string&) { ++received; },
                         LogLevel::Debug);
  };
  setup();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!done) logger.Log(LogLevel::Info, "busy");
    });
  }
  // Each round removes the sink under the running threads and installs a new one. The last step is
  // a setup, so the level checked at the end is Debug.
  for (int round = 0; round < 200; ++round) {
    logger.Shutdown();
    setup();
  }
  // The flag must be set before the joins, or the threads would loop forever.
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(logger.GetLogLevel(), LogLevel::Debug);
}

TEST(LogInserter, BuildsOneLineFromItsPieces) {
  Logger logger;
  Capture capture;
  logger.SetupCallback(capture.callback(), LogLevel::Debug);
  BindThreadLogger bind(logger);

  // Streaming a null char pointer into a plain ostream is undefined behaviour; the inserter writes
  // <<null>> in its place.
  const char* nullText = nullptr;
  char mutableText[] = "buf";
  std::tm epoch = orvlib::time::TimeConvert::TimeToStdTm(0);
  // The path must come out without the quotes that the standard stream operator for paths would
  // add.
  ORVLIB_LOG(LogLevel::Info) << "literal " << fs::path("/a b/c") << ' ' << std::uint32_t{7} << ' '
                             << std::uint64_t{18446744073709551615ull} << ' ' << nullText << ' '
                             << std::string("str") << ' ' << mutableText << ' '
                             << std::put_time(&epoch, "%Y-%m-%d");
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0].text,
            "literal /a b/c 7 18446744073709551615 <<null>> str buf 1970-01-01");
  EXPECT_EQ(capture.lines[0].metadata.level, LogLevel::Info);
}

// Writes itself and logs a statement of its own while it is written.
struct Chatty {};
std::ostream& operator<<(std::ostream& stream, const Chatty&) {
  // This runs while the outer statement is half built. The inner one must have its own buffer, and
  // it finishes first, so its line is captured before the outer line.
  ORVLIB_LOG(LogLevel::Info) << "inner " << 1;
  return stream << "chatty";
}

TEST(LogInserter, StatementsShareNoStateAndAValueMayLogWhileItIsWritten) {
  Logger logger;
  Capture capture;
  logger.SetupCallback(capture.callback(), LogLevel::Debug);
  BindThreadLogger bind(logger);

  // Manipulators last within a statement: after std::hex, 255 gives ff and -7L its 64-bit two's
  // complement form. The width applies only to the 3, giving ...3, and precision 2 turns 3.14159
  // into 3.1.
  ORVLIB_LOG(LogLevel::Info) << std::hex << 255 << ' ' << std::setw(4) << std::setfill('.') << 3
                             << ' ' << -7L << ' ' << 1.5 << std::setprecision(2) << ' ' << 3.14159;
  // None of the settings above may carry over: 255 is decimal again and 3.14159 has the default
  // precision.
  ORVLIB_LOG(LogLevel::Info) << 255 << ' ' << std::setw(0) << 3 << ' ' << 3.14159 << ' '
                             << std::numeric_limits<long long>::min() << ' ' << short{-2};
  ORVLIB_LOG(LogLevel::Info) << "outer " << Chatty{} << ' ' << 2;
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"ff ...3 fffffffffffffff9 1.5 3.1",
                                                       "255 3 3.14159 -9223372036854775808 -2",
                                                       "inner 1", "outer chatty 2"}));
  // A line of the next second, after one of this second, has its own time.
  EXPECT_EQ(FormatFullLogMessage(Metadata(LogLevel::Info, 1700000000, 0, 1, 1), "a"),
            "2023-11-14T22:13:20.000Z [    1:    1] I a\n");
  // A formatter that reuses the text of the previous second must notice the change from :20 to
  // :21.
  EXPECT_EQ(FormatFullLogMessage(Metadata(LogLevel::Info, 1700000001, 0, 1, 1), "a"),
            "2023-11-14T22:13:21.000Z [    1:    1] I a\n");
}

TEST(LogInserter, SuppressedStatementsDoNotEvaluateTheirArguments) {
  Logger logger;
  Capture capture;
  logger.SetupCallback(capture.callback(), LogLevel::Warning);
  BindThreadLogger bind(logger);

  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // Info is below the Warning threshold, so the whole stream expression is skipped and count() is
  // not called.
  ORVLIB_LOG(LogLevel::Info) << "dropped " << count();
  EXPECT_EQ(evaluated, 0);
  ORVLIB_LOG(LogLevel::Error) << "kept " << count();
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"kept 1"});

  ORVLIB_LOG(LogLevel::Error) << "";  // nothing streamed: nothing logged
  { LogInserter empty(logger, LogLevel::Error); }
  EXPECT_EQ(capture.lines.size(), 1u);

  // Written without braces on purpose of the check: the macro must act as a single statement and
  // must not capture the else that follows.
  if (evaluated == 1)
    ORVLIB_LOG(LogLevel::Always) << "in an if";
  else
    FAIL();
  EXPECT_EQ(capture.lines.size(), 2u);
}

// Writes a mark when the callback sink holding it is destroyed.
struct ClosedMark {
  fs::path path;
  // The lambda in the test holds the last shared pointer to this object, so the file appears only
  // once the logger lets go of its callback.
  ~ClosedMark() { std::ofstream(path) << "closed"; }
};

// The child holds the lock file as another process would, so its lines are still pending when
// it exits; they must reach the file all the same, and every sink is closed.
TEST(GlobalLoggerTest, ProcessExitClosesItsSinksAndWritesEveryPendingLine) {
  TempRoot root;
  const fs::path file = root.root() / "exit.log";
  const fs::path lockPath = root.root() / "exit.log.lock";
  const fs::path mark = root.root() / "callback.closed";
  // The block runs in a child process, and the parent reads the files afterwards. The lock file is
  // opened without O_CREAT, so the sink must be set up first; exit code 3 reports that the open or
  // the lock failed. An flock belongs to the open file description, so this second descriptor
  // blocks the logger even within one process. Exit handlers run in reverse order of registration,
  // so the unlock, registered last, comes early enough for the pending lines to be written.
  EXPECT_EXIT(
      {
        GlobalLogger().SetupSharedRollingFile(file, LogLevel::Debug, 1 << 20);
        auto closed = std::make_shared<ClosedMark>();
        closed->path = mark;
        auto ignore = [closed = std::move(closed)](const LogMetadata&, const std::string&) {};
        GlobalLogger().SetupCallback(std::move(ignore), LogLevel::Debug);
        static int other = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (other < 0 || ::flock(other, LOCK_EX) != 0) std::_Exit(3);
        for (int n = 0; n < 200; ++n) {
          GlobalLogger().Log(LogLevel::Info, "line " + std::to_string(n));
        }
        std::atexit([] { ::flock(other, LOCK_UN); });  // runs before the logger's own exit work
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(file);
  int lines = 0;
  // The counter doubles as the expected number, so a missing line or a changed order shows up as a
  // mismatch.
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_NE(line.find("line " + std::to_string(lines)), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 200);
  // The mark proves that the callback was destroyed during the exit as well.
  std::ifstream marked(mark);
  std::string text((std::istreambuf_iterator<char>(marked)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "closed");
}

TEST(ThreadLogger, DefaultsToTheGlobalLoggerInEveryThread) {
  EXPECT_EQ(&ThreadLogger().get(), &GlobalLogger());
  Logger other;
  BindThreadLogger bind(other);
  EXPECT_EQ(&ThreadLogger().get(), &other);
  Logger* seen = nullptr;
  // The binding above affects only this thread, so a new thread still starts with the global
  // logger. The join comes before the read of seen, which needs no lock for that reason.
  std::thread([&] { seen = &ThreadLogger().get(); }).join();
  EXPECT_EQ(seen, &GlobalLogger());
}

}  // namespace
