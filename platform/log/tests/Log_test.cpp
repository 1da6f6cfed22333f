/*
 * Checks the log from its handles down to the bytes written. The first tests cover handle identity
 * and verbosity, the middle ones read messages back through a CaptureSink, and the last ones use
 * StreamSink and makeSystemSink() directly on files and a socket in a temporary root. Handles,
 * verbosity and the sink list are shared by the whole process, so the tests use categories of
 * their own, and what one sets can reach the next.
 */
#include "platform/log/Log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/CaptureSink.h"
#include "platform/log/Sink.h"
#include "platform/testing/TempRootTest.h"

namespace platform::log {
namespace {

constexpr const char* kSubsystem = "com.orvane.test";

// Shows whether a description was made. The count sits behind a pointer because description() is
// const and the tests pass temporaries.
struct Counting {
  int* calls;
  std::string description() const {
    ++*calls;
    return "counted";
  }
};

TEST(LogTest, OneHandlePerSubsystemAndCategoryAcrossThreads) {
  // Holds only while nothing in the process has made this handle, since handles are never freed;
  // keep this category to this test.
  EXPECT_EQ(Log::existing(kSubsystem, "threads"), nullptr);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const Log*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Holds the threads back until all eight have arrived, so that they compete to make the
      // handle first.
      start.arrive_and_wait();
      // Each thread writes a slot of its own and the slots are read after the joins, so the vector
      // needs no lock.
      seen[i] = &Log::create(kSubsystem, "threads");
    });
  for (auto& t : threads) t.join();
  for (const Log* handle : seen) EXPECT_EQ(handle, seen[0]);
  EXPECT_EQ(Log::existing(kSubsystem, "threads"), seen[0]);
  EXPECT_EQ(seen[0]->subsystem(), kSubsystem);
  EXPECT_EQ(seen[0]->category(), "threads");
  // Both halves of the key count: changing the category or the subsystem alone gives another
  // handle.
  EXPECT_NE(&Log::create(kSubsystem, "other"), seen[0]);
  EXPECT_NE(&Log::create("com.orvane.elsewhere", "threads"), seen[0]);
}

TEST(LogTest, VerbosityDecidesInfoAndDebugOnly) {
  const Log& log = Log::create(kSubsystem, "levels");
  struct Case {
    Level verbosity;
    bool info, debug;
  } cases[] = {{Level::Default, false, false},
               {Level::Info, true, false},
               {Level::Debug, true, true},
               {Level::Error, false, false}};
  // Verbosity is process-wide, so it is put back at the end for the tests that follow. The Error
  // row expects both levels off because setVerbosity() stores Error as Default.
  Level saved = verbosity();
  for (const auto& c : cases) {
    setVerbosity(c.verbosity);
    EXPECT_EQ(log.isEnabled(Level::Info), c.info);
    EXPECT_EQ(log.isEnabled(Level::Debug), c.debug);
    EXPECT_TRUE(log.isEnabled(Level::Default));
    EXPECT_TRUE(log.isEnabled(Level::Error));
    EXPECT_TRUE(log.isEnabled(Level::Fault));
  }
  setVerbosity(saved);
}

TEST(LogDeathTest, VerbosityComesFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads ORV_LOG_LEVEL anew
  struct Case {
    const char* value;
    int expected;
  } cases[] = {{"debug", static_cast<int>(Level::Debug)},
               {"info", static_cast<int>(Level::Info)},
               {"loud", static_cast<int>(Level::Default)}};
  for (const auto& c : cases) {
    ::setenv("ORV_LOG_LEVEL", c.value, 1);
    // The child's exit status carries the level back: 2 for debug, 1 for info and 0 for the
    // unknown word, which falls back to Default. verbosity() runs only in the child, so the
    // parent's stored value is not touched.
    EXPECT_EXIT(std::_Exit(static_cast<int>(verbosity())), ::testing::ExitedWithCode(c.expected),
                "")
        << c.value;
  }
  ::unsetenv("ORV_LOG_LEVEL");
}

TEST(LogTest, DisabledLevelsFormatNothing) {
  const Log& log = Log::create(kSubsystem, "cost");
  // The level is given because a CaptureSink made without one turns info and debug on, and then
  // nothing here would be disabled.
  CaptureSink capture(Level::Default);
  int calls = 0;
  log.info("%{public}@", Counting{&calls});
  log.debug("%{public}@", Counting{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.records().empty());
  // The same argument at an enabled level is described once, which proves that the zero above does
  // not come from a counter that cannot move.
  log.log("%{public}@", Counting{&calls});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"counted"});
}

TEST(LogTest, CaptureSinkRecordsEveryLevelWithItsHandle) {
  const Log& xpc = Log::create(kSubsystem, "xpc");
  const Log& keychain = Log::create(kSubsystem, "keychain");
  CaptureSink capture;  // debug and info on while it lives
  xpc.log("Start service '%{public}@'", std::string("com.orvane.a"));
  xpc.info("count %lu", std::size_t{2});
  xpc.debug("value %@", std::string("secret"));
  keychain.error("Failed; error: %{public}@", std::string("-25300"));
  keychain.fault("fault %d", -1);

  auto records = capture.records();
  // Must stop the test on a mismatch: the loop below runs over the records and would read past the
  // five entries of want.
  ASSERT_EQ(records.size(), 5u);
  struct Want {
    const char* category;
    Level level;
    const char* message;
  } want[] = {{"xpc", Level::Default, "Start service 'com.orvane.a'"},
              {"xpc", Level::Info, "count 2"},
              {"xpc", Level::Debug, "value <private>"},
              {"keychain", Level::Error, "Failed; error: -25300"},
              {"keychain", Level::Fault, "fault -1"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].subsystem, kSubsystem);
    EXPECT_EQ(records[i].category, want[i].category);
    EXPECT_EQ(records[i].level, want[i].level);
    EXPECT_EQ(records[i].message, want[i].message);
    EXPECT_EQ(records[i].pid, ::getpid());
  }
  EXPECT_EQ(capture.messages("keychain"),
            (std::vector<std::string>{"Failed; error: -25300", "fault -1"}));
  EXPECT_TRUE(capture.contains("count 2"));
  // contains() compares whole messages: "count" is only a part of the captured "count 2".
  EXPECT_FALSE(capture.contains("count"));
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(LogTest, NewestCaptureSinkWinsAndVerbosityComesBack) {
  const Log& log = Log::create(kSubsystem, "nested");
  // Sets a known start that differs from Info, so that the Info found after the inner sink has
  // gone can only be the outer one's.
  setVerbosity(Level::Default);
  CaptureSink outer(Level::Info);
  {
    CaptureSink inner;
    EXPECT_TRUE(log.isEnabled(Level::Debug));
    log.log("to inner");
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"to inner"});
  }
  EXPECT_EQ(verbosity(), Level::Info);
  log.log("to outer");
  // The list holds this message alone, so "to inner" went to the newest sink and was not passed on
  // to the outer one.
  EXPECT_EQ(outer.messages(), std::vector<std::string>{"to outer"});
}

TEST(LogTest, CapturesMessagesFromOtherThreadsAndWaitsForThem) {
  const Log& log = Log::create(kSubsystem, "async");
  CaptureSink capture;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) log.info("thread %d line %d", t, i);
      log.log("thread %d done", t);
    });
  // Waits before the joins, while the threads may still be logging. Each thread logs its "done"
  // line last, so once four of them are in, the numbered lines have been captured too.
  EXPECT_TRUE(capture.waitFor([](const std::vector<Record>& records) {
    int done = 0;
    for (const auto& r : records) done += r.message.ends_with(" done");
    return done == kThreads;
  }));
  for (auto& t : threads) t.join();
  std::set<std::string> unique;
  for (const auto& m : capture.messages()) unique.insert(m);
  // Each text names its thread and line, so none repeat: 4 threads with 50 lines and one "done"
  // line make 4 * 51 = 204. A lost message would make the set smaller.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * (kEach + 1)));
  // The message came in long before this call, so this covers waiting for something already
  // captured.
  EXPECT_TRUE(capture.waitForMessage("thread 3 line 49"));
}

TEST(LogTest, AThrowingDescriptionStillLeavesALine) {
  struct Broken {
    std::string description() const { throw std::runtime_error("no description"); }
  };
  const Log& log = Log::create(kSubsystem, "broken");
  CaptureSink capture;
  // The public mark matters: a private argument is replaced without calling description(), and
  // nothing would throw.
  log.error("value %{public}@", Broken{});
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "<message not rendered: no description>");
}

TEST(LogTest, SignpostsCarryKindNameAndInterval) {
  const Log& log = Log::create(kSubsystem, "PointsOfInterest");
  CaptureSink capture;
  signpostEvent(log, "Registration", "Registration %{public}@", std::string("succeeded"));
  SignpostID id = signpostIDGenerate(log);
  // Only the difference is checked, not the numbers, because the counter is shared by the process
  // and other code may have advanced it.
  EXPECT_NE(signpostIDGenerate(log), id);
  signpostIntervalBegin(log, id, "Install", "begin");
  signpostIntervalEnd(log, id, "Install", "");

  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].signpost, SignpostKind::Event);
  EXPECT_EQ(records[0].signpostName, "Registration");
  EXPECT_EQ(records[0].message, "Registration succeeded");
  EXPECT_EQ(records[1].signpost, SignpostKind::IntervalBegin);
  EXPECT_EQ(records[2].signpost, SignpostKind::IntervalEnd);
  // The shared id is what ties the end of an interval to its begin.
  EXPECT_EQ(records[1].signpostID, id);
  EXPECT_EQ(records[2].signpostID, id);
}

class SinkTest : public platform::testing::TempRootTest {};

TEST_F(SinkTest, StandardErrorLineFormat) {
  auto file = tempRoot().writeFile("/log.txt", "");
  {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // The sink borrows the descriptor and writes past the FILE's buffer, so the bytes are in the
    // file without a flush; fclose() must come after the last write.
    StreamSink sink(::fileno(out));
    Record record;
    record.subsystem = "com.orvane.quarnel";
    record.category = "xpc";
    record.level = Level::Error;
    record.message = "two\nlines\x1b";
    record.time = std::chrono::system_clock::now();
    // Fixed ids, unlike the real ones emit() fills in, let the pattern below spell out "[12:34]".
    record.pid = 12;
    record.tid = 34;
    sink.write(record);
    record.level = Level::Default;
    record.signpost = SignpostKind::IntervalBegin;
    record.signpostName = "Install";
    record.signpostID = 7;
    record.message = "go";
    sink.write(record);
    std::fclose(out);
  }
  auto text = tempRoot().readFile("/log.txt").value();
  // The time is the current one, so only its shape is matched: date, time, six digits of
  // microseconds and the zone offset.
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}[+-]\d{4} )";
  const std::string process = std::string(program_invocation_short_name) + R"(\[12:34\] )";
  // In these raw strings \\n matches the escaped newline, a backslash and an n, while the single
  // \n at the end matches the real line break.
  std::regex expected(stamp + process + R"(Error com\.orvane\.quarnel:xpc two\\nlines\\x1b\n)" +
                      stamp + process +
                      R"(Default com\.orvane\.quarnel:xpc \[signpost begin Install #7\] go\n)");
  // regex_match() must cover the whole text, so the file holds exactly these two lines and nothing
  // around them.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(SinkTest, SystemSinkIsTheJournalOnlyWhenItsSocketExists) {
  const std::string socketPath = tempRoot().path("/run/systemd/journal/socket").string();
  // Nothing exists at the path yet, so stat() fails. This and the journal checks below need the
  // standard error switch to be off at the start, or the last ones would get a StreamSink.
  EXPECT_NE(dynamic_cast<StreamSink*>(makeSystemSink(socketPath).get()), nullptr);

  tempRoot().makeDirectory("/run/systemd/journal");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because strcpy() also writes the terminating null into the fixed-size sun_path.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  // bind() creates the socket file. Nobody reads from it, as makeSystemSink() only looks at the
  // file's type.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_NE(dynamic_cast<JournalSink*>(makeSystemSink(socketPath).get()), nullptr);
  // The switch sends lines to standard error even with a journal running.
  setSendsToStandardError(true);
  EXPECT_NE(dynamic_cast<StreamSink*>(makeSystemSink(socketPath).get()), nullptr);
  // Turned off again for the check below and for later tests, since the switch is process-wide.
  setSendsToStandardError(false);
  EXPECT_NE(dynamic_cast<JournalSink*>(makeSystemSink(socketPath).get()), nullptr);
  ::close(fd);

  // The path exists but is no socket, which tells the type check apart from a mere test for
  // existence.
  tempRoot().writeFile("/plain-file", "");
  EXPECT_NE(dynamic_cast<StreamSink*>(makeSystemSink(tempRoot().path("/plain-file")).get()),
            nullptr);
}

}  // namespace
}  // namespace platform::log
