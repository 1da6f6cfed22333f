#include "platform/foundation/Task.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Error;
using platform::foundation::NSPOSIXErrorDomain;
using platform::foundation::Pipe;
using platform::foundation::Task;

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

class TaskTest : public platform::testing::TempRootTest {};

TEST_F(TaskTest, PipesCarryOutputAndTheExitStatus) {
  auto out = Pipe::make();
  auto err = Pipe::make();
  ASSERT_TRUE(out && err);
  Task task;
  task.setLaunchPath("/bin/sh");
  task.setArguments({"-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
  task.setStandardOutput(Task::Stream::pipe(out));
  task.setStandardError(Task::Stream::pipe(err));
  Error error("", 0);
  ASSERT_TRUE(task.launch(&error)) << error.description();
  EXPECT_GT(task.processIdentifier(), 0);

  EXPECT_EQ(readAll(out->readDescriptor()), "to out");  // ends: our write end was closed
  EXPECT_EQ(readAll(err->readDescriptor()), "to err");
  task.waitUntilExit();
  EXPECT_FALSE(task.isRunning());
  EXPECT_EQ(task.terminationReason(), Task::TerminationReason::Exit);
  EXPECT_EQ(task.terminationStatus(), 3);
}

TEST_F(TaskTest, StandardInputFromAPipeAndFromTheNullDevice) {
  auto in = Pipe::make();
  auto out = Pipe::make();
  Task cat;
  cat.setLaunchPath("/bin/cat");
  cat.setStandardInput(Task::Stream::pipe(in));
  cat.setStandardOutput(Task::Stream::pipe(out));
  ASSERT_TRUE(cat.launch());
  ASSERT_EQ(::write(in->writeDescriptor(), "hello", 5), 5);
  in->closeWriteEnd();
  EXPECT_EQ(readAll(out->readDescriptor()), "hello");
  cat.waitUntilExit();
  EXPECT_EQ(cat.terminationStatus(), 0);

  auto out2 = Pipe::make();
  Task quiet;
  quiet.setLaunchPath("/bin/cat");
  quiet.setStandardInput(Task::Stream::nullDevice());
  quiet.setStandardOutput(Task::Stream::pipe(out2));
  ASSERT_TRUE(quiet.launch());
  EXPECT_EQ(readAll(out2->readDescriptor()), "");
  quiet.waitUntilExit();
  EXPECT_EQ(quiet.terminationStatus(), 0);
}

TEST_F(TaskTest, ProgramsThatCannotStartAreErrorsNotExceptions) {
  const auto plain = tempRoot().writeFile("/bin/not-executable", "#!/bin/sh\n", 0644).string();
  struct Case {
    std::string path;
    int errnum;
  } cases[] = {
      {tempRoot().path("/bin/missing").string(), ENOENT},
      {plain, EACCES},
      {"", EINVAL},
  };
  for (const auto& c : cases) {
    Task task;
    task.setLaunchPath(c.path);
    Error error("", 0);
    EXPECT_FALSE(task.launch(&error)) << c.path;
    EXPECT_EQ(error.domain(), NSPOSIXErrorDomain);
    EXPECT_EQ(error.code(), c.errnum) << c.path;
    EXPECT_FALSE(task.isRunning());
    task.waitUntilExit();  // returns at once
  }

  Task none;
  EXPECT_FALSE(none.launch());
}

TEST_F(TaskTest, ATaskIsLaunchedOnce) {
  Task task;
  task.setLaunchPath("/bin/true");
  ASSERT_TRUE(task.launch());
  Error error("", 0);
  EXPECT_FALSE(task.launch(&error));
  EXPECT_EQ(error.code(), EALREADY);
  task.waitUntilExit();
  EXPECT_EQ(task.terminationStatus(), 0);
}

TEST_F(TaskTest, ChildStartsWithSignalsUnblockedAndReportsTheSignalThatEndedIt) {
  auto in = Pipe::make();
  Task cat;
  cat.setLaunchPath("/bin/cat");
  cat.setStandardInput(Task::Stream::pipe(in));
  cat.setStandardOutput(Task::Stream::nullDevice());
  // Launch from a thread that blocks SIGTERM, as the dispatch layer's threads do.
  std::thread launcher([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ASSERT_TRUE(cat.launch());
  });
  launcher.join();
  ASSERT_TRUE(cat.isRunning());

  ASSERT_EQ(::kill(cat.processIdentifier(), SIGTERM), 0);
  pollfd exited{cat.exitDescriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&exited, 1, 30000), 1);  // the safety net is never reached
  cat.waitUntilExit();
  EXPECT_EQ(cat.terminationReason(), Task::TerminationReason::UncaughtSignal);
  EXPECT_EQ(cat.terminationStatus(), SIGTERM);
}

}  // namespace

namespace {

// A task given an environment passes exactly that one; otherwise the child gets ours.
TEST_F(TaskTest, AnEnvironmentOfItsOwnReplacesOurs) {
  for (bool own : {true, false}) {
    auto out = Pipe::make();
    Task task;
    task.setLaunchPath("/usr/bin/env");
    if (own) task.setEnvironment({"ORV_TASK_TEST=given", "OTHER=2"});
    task.setStandardOutput(Task::Stream::pipe(out));
    ASSERT_TRUE(task.launch());
    const std::string env = readAll(out->readDescriptor());
    task.waitUntilExit();
    if (own) {
      EXPECT_EQ(env, "ORV_TASK_TEST=given\nOTHER=2\n");
    } else {
      EXPECT_NE(env.find("ORV_ROOT="), std::string::npos) << env;  // ours, through the root
    }
  }
}

TEST_F(TaskTest, OutputAppendedToAFileMadePrivate) {
  const std::string log = tempRoot().path("/logs/task.log").string();
  std::filesystem::create_directories(std::filesystem::path(log).parent_path());
  const mode_t umask = ::umask(0);  // the mode must not depend on it
  for (const char* word : {"first", "second"}) {
    Task task;
    task.setLaunchPath("/bin/sh");
    task.setArguments({"-c", std::string("echo ") + word + " >&2"});
    task.setStandardError(Task::Stream::appendingToFile(log));
    ASSERT_TRUE(task.launch());
    task.waitUntilExit();
  }
  ::umask(umask);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "first\nsecond\n");
  EXPECT_EQ(std::filesystem::status(log).permissions(), std::filesystem::perms(0600));
}

TEST_F(TaskTest, WorkingFolderAndTerminationHandler) {
  const auto folder = tempRoot().path("/work/here");
  std::filesystem::create_directories(folder);
  auto out = Pipe::make();
  std::promise<std::pair<int, Task::TerminationReason>> ended;
  {
    Task task;
    task.setLaunchPath("/bin/sh");
    task.setArguments({"-c", "pwd; exit 5"});
    task.setCurrentDirectoryPath(folder.string());
    task.setStandardOutput(Task::Stream::pipe(out));
    task.setTerminationHandler([&ended](int status, Task::TerminationReason reason) {
      ended.set_value({status, reason});
    });
    ASSERT_TRUE(task.launch());
  }  // dropped while running: the handler still comes
  EXPECT_EQ(readAll(out->readDescriptor()), folder.string() + "\n");
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(result.get(), std::make_pair(5, Task::TerminationReason::Exit));

  Task missing;
  missing.setLaunchPath("/bin/true");
  missing.setCurrentDirectoryPath(tempRoot().path("/no/such/folder").string());
  Error error("", 0);
  EXPECT_FALSE(missing.launch(&error));
  EXPECT_EQ(error.code(), ENOENT);
}

TEST_F(TaskTest, ProcessGroupSignalsAndClosedDescriptors) {
  const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 0);
  auto out = Pipe::make();
  Task task;
  task.setLaunchPath("/bin/sh");
  task.setArguments({"-c", "[ -e /proc/self/fd/" + std::to_string(stray) +
                               " ] && echo open || echo closed; exec sleep 600"});
  task.setStartsProcessGroup(true);
  task.setClosesOtherDescriptors(true);
  task.setStandardOutput(Task::Stream::pipe(out));
  ASSERT_TRUE(task.launch());
  ::close(stray);
  char line[16] = {};
  ASSERT_GT(::read(out->readDescriptor(), line, sizeof line - 1), 0);
  EXPECT_STREQ(line, "closed\n");
  EXPECT_EQ(::getpgid(task.processIdentifier()), task.processIdentifier());
  EXPECT_FALSE(task.hasExited());
  EXPECT_TRUE(task.signalProcessGroup(SIGTERM));
  pollfd exited{task.exitDescriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&exited, 1, 30000), 1);
  EXPECT_TRUE(task.hasExited());
  EXPECT_TRUE(task.signal(0));  // not collected yet: the pid is still this process's
  EXPECT_EQ(task.terminationReason(), Task::TerminationReason::UncaughtSignal);
  EXPECT_EQ(task.terminationStatus(), SIGTERM);
  EXPECT_FALSE(task.signalProcessGroup(SIGTERM));
}

}  // namespace
