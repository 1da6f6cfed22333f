/*
 * Tests the process-exit, vnode and signal sources against real child processes, files and
 * signals. A test sets the handlers, resumes the source, causes the event and waits on a semaphore
 * that the handler signals; one test lets the process end before the resume. Waits last at most 20
 * seconds, so a lost event shows up as a failure instead of a hang. Handlers run on dispatch
 * queues, so the data they share with the test thread is atomic or guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Source.h"
#include "platform/testing/TempRootTest.h"

extern char** environ;

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

Time safety() { return dispatchTime(DISPATCH_TIME_NOW, 20s); }

// A child that runs until its standard input closes.
struct Child {
  pid_t pid = -1;
  int stdinWrite = -1;

  // The pipe's read end becomes the child's standard input. O_CLOEXEC keeps the child from
  // inheriting the write end: if it held a copy, its own input would never reach end of file and
  // cat would not exit.
  Child() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const char* argv[] = {"/bin/cat", nullptr};
    EXPECT_EQ(posix_spawn(&pid, "/bin/cat", &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    stdinWrite = fds[1];
  }
  // Closing the write end gives cat end of file, so it exits soon afterwards, not necessarily
  // before this returns. The -1 turns a second call into a no-op.
  void end() {
    if (stdinWrite >= 0) ::close(stdinWrite);
    stdinWrite = -1;
  }
  // Blocks until the child has exited, so call end() first; with the pipe still open cat keeps
  // waiting for input.
  int reap() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

}  // namespace

TEST(ProcessExitSource, FiresOnceWhenTheChildExits) {
  auto q = Queue::serial("test.proc");
  Child child;
  auto source = Source::processExit(child.pid, q);
  // Written on q and read on the test thread, hence atomic.
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> data{0};
  Semaphore fired;
  source->setEventHandler([&] {
    ++calls;
    data = source->data();
    fired.signal();
  });
  source->resume();
  child.end();
  ASSERT_EQ(fired.wait(safety()), 0);
  EXPECT_EQ(data, DISPATCH_PROC_EXIT);
  child.reap();  // a zombie stays readable; the source must not fire again
  // q is serial, so this empty block returns only after the handler calls queued before it, and
  // the count below includes them.
  q->sync([] {});
  EXPECT_EQ(calls, 1);
  source->cancel();
}

TEST(ProcessExitSource, FiresForAProcessThatEndedBeforeResume) {
  struct Case {
    const char* name;
    bool reapFirst;  // reaped: the pid is gone; not reaped: a zombie
  };
  for (const Case& c : {Case{"zombie", false}, Case{"reaped", true}}) {
    SCOPED_TRACE(c.name);
    Child child;
    child.end();
    // waitpid waits for the exit and removes the process entry, so the source is created for a pid
    // that no longer exists and must still fire.
    if (c.reapFirst) child.reap();
    auto source = Source::processExit(child.pid, Queue::global());
    Semaphore fired;
    source->setEventHandler([&] { fired.signal(); });
    // end() does not wait for the exit. WNOWAIT waits for it but leaves the zombie in place, which
    // is the state this case needs at the resume.
    if (!c.reapFirst) {
      // Make sure it has really ended before the source is resumed.
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT);
    }
    source->resume();
    EXPECT_EQ(fired.wait(safety()), 0);
    source->cancel();
    // The zombie is collected only after the source has been tested against it.
    if (!c.reapFirst) child.reap();
  }
}

class VnodeSource : public platform::testing::TempRootTest {};

TEST_F(VnodeSource, ReportsTheRequestedChangesOfAnOpenFile) {
  struct Case {
    const char* name;
    std::uint64_t mask;
    std::function<void(const std::filesystem::path&, int fd)> change;
    std::uint64_t expected;  // bits that must be reported, and nothing outside the mask
  };
  const std::vector<Case> cases = {
      {"write", DISPATCH_VNODE_WRITE | DISPATCH_VNODE_EXTEND,
       [](const auto&, int fd) { ASSERT_EQ(::write(fd, "more", 4), 4); },
       DISPATCH_VNODE_WRITE | DISPATCH_VNODE_EXTEND},
      {"attributes", DISPATCH_VNODE_ATTRIB,
       [](const auto& p, int) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }, DISPATCH_VNODE_ATTRIB},
      {"rename", DISPATCH_VNODE_RENAME,
       [](const auto& p, int) { std::filesystem::rename(p, p.string() + ".moved"); },
       DISPATCH_VNODE_RENAME},
      {"delete while open", DISPATCH_VNODE_DELETE,
       [](const auto& p, int) { std::filesystem::remove(p); }, DISPATCH_VNODE_DELETE},
      {"only the mask", DISPATCH_VNODE_DELETE | DISPATCH_VNODE_RENAME,
       [](const auto& p, int fd) {
         // The write and the chmod lie outside this case's mask. Only the removal may show up in
         // `seen`, which the check after the cancel verifies.
         ASSERT_EQ(::write(fd, "x", 1), 1);
         ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
         std::filesystem::remove(p);
       },
       DISPATCH_VNODE_DELETE},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a fresh file, since some cases rename or remove theirs.
    const auto path = tempRoot().writeFile("/watched/file" + std::to_string(n++), "data");
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto source = Source::vnode(fd, c.mask, Queue::serial("test.vnode"));
    std::mutex m;
    std::uint64_t seen = 0;
    Semaphore fired;
    source->setEventHandler([&] {
      std::lock_guard lock(m);
      // The changes may arrive spread over several calls, WRITE in one and EXTEND in another, so
      // the bits are gathered and the semaphore is signalled once the expected ones are there.
      seen |= source->data();
      if ((seen & c.expected) == c.expected) fired.signal();
    });
    source->resume();
    c.change(path, fd);
    EXPECT_EQ(fired.wait(safety()), 0);
    source->cancel();
    ::close(fd);
    std::lock_guard lock(m);
    EXPECT_EQ(seen & ~c.mask, 0u);
  }
}

TEST_F(VnodeSource, TwoSourcesOnOneFileBothReportAndCancelSeparately) {
  const auto path = tempRoot().writeFile("/watched/shared", "data");
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto first = Source::vnode(fd, DISPATCH_VNODE_WRITE, Queue::global());
  auto second = Source::vnode(fd, DISPATCH_VNODE_WRITE, Queue::global());
  ::close(fd);  // the sources keep their own descriptors
  Semaphore a, b;
  first->setEventHandler([&] { a.signal(); });
  second->setEventHandler([&] { b.signal(); });
  first->resume();
  second->resume();
  // The original descriptor is closed by now, so the changes come through a separate one.
  const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_EQ(::write(writer, "1", 1), 1);
  EXPECT_EQ(a.wait(safety()), 0);
  EXPECT_EQ(b.wait(safety()), 0);
  first->cancel();
  // With the first source cancelled, a further write must still reach the second.
  ASSERT_EQ(::write(writer, "2", 1), 1);
  EXPECT_EQ(b.wait(safety()), 0);
  second->cancel();
  ::close(writer);

  EXPECT_THROW(Source::vnode(-1, DISPATCH_VNODE_WRITE, nullptr), std::system_error);
  // Descriptor 0 is not negative, so here it is the mask that is refused: first for being empty,
  // then for a bit that is not accepted.
  EXPECT_THROW(Source::vnode(0, 0, nullptr), std::invalid_argument);
  EXPECT_THROW(Source::vnode(0, 0x8000, nullptr), std::invalid_argument);
}

TEST(SignalSource, EverySourceOfTheSignalFires) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  // By default SIGUSR1 ends the process. Blocked, it stays pending instead, and threads started
  // from here on inherit the mask.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);  // this test's only thread
  auto q = Queue::serial("test.signal");
  auto first = Source::signal(SIGUSR1, q);
  auto second = Source::signal(SIGUSR1, Queue::global());
  Semaphore a, b, cancelled;
  std::atomic<std::uint64_t> count{0};
  first->setEventHandler([&] {
    count += first->data();
    a.signal();
  });
  second->setEventHandler([&] { b.signal(); });
  second->setCancelHandler([&] { cancelled.signal(); });
  first->resume();
  second->resume();
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  EXPECT_EQ(a.wait(safety()), 0);
  EXPECT_EQ(b.wait(safety()), 0);
  // One kill must count as one delivery, although two sources watch the signal.
  EXPECT_EQ(count, 1u);
  second->cancel();
  // Waiting for the cancel handler makes sure that the second source is finished before the next
  // signal is sent.
  EXPECT_EQ(cancelled.wait(safety()), 0);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  EXPECT_EQ(a.wait(safety()), 0);  // the other source still works
  first->cancel();
}
