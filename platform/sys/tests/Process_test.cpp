/*
 * Checks the process and account lookups against what the system calls say about the test process
 * itself, so no fixed ids are needed. One test forks a child to follow a pidfd from a running
 * process to a reaped one. The account test changes HOME and restores it afterwards.
 */
#include "platform/sys/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/sys/Accounts.h"

namespace platform::sys {
namespace {

TEST(Process, RecordOfThisProcess) {
  int error = 0;
  const auto record = processRecord(::getpid(), &error);
  ASSERT_TRUE(record) << error;
  EXPECT_EQ(record->pid, ::getpid());
  EXPECT_EQ(record->ppid, ::getppid());
  EXPECT_EQ(record->uid, ::getuid());
  EXPECT_EQ(record->euid, ::geteuid());
  EXPECT_EQ(record->egid, ::getegid());
  EXPECT_FALSE(record->name.empty());
  EXPECT_EQ(processStartTicks(::getpid()), record->startTicks);

  const auto table = tableRecord(*record);
  EXPECT_EQ(table.p_pid, ::getpid());
  // The table form has a single user id, and it is the effective one, not the real one.
  EXPECT_EQ(table.p_uid, ::geteuid());
  EXPECT_EQ(table.p_starttime, record->startTicks);
  // The name in the table form is cut to 31 characters; a shorter name is kept whole.
  EXPECT_EQ(std::string(table.p_comm), record->name.substr(0, 31));
}

TEST(Process, NoSuchProcess) {
  // Zero and negative ids name no single process, and INT_MAX lies far above the highest pid Linux
  // hands out.
  for (const pid_t pid : {pid_t{0}, pid_t{-4}, pid_t{INT_MAX}}) {
    int error = 0;
    EXPECT_FALSE(processRecord(pid, &error));
    EXPECT_EQ(error, ESRCH);
    EXPECT_FALSE(processStartTicks(pid));
    EXPECT_FALSE(executablePath(pid));
    EXPECT_FALSE(processArguments(pid));
  }
}

TEST(Process, TableExecutableAndArguments) {
  const auto pids = processIdentifiers();
  ASSERT_TRUE(pids);
  // A binary search needs ascending order, so this also relies on the list being sorted.
  EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), ::getpid()));

  EXPECT_EQ(executablePath(::getpid()), std::filesystem::read_symlink("/proc/self/exe").string());

  const auto arguments = processArguments(::getpid());
  ASSERT_TRUE(arguments);
  ASSERT_FALSE(arguments->empty());
  // Only file names are compared, since the first argument may be a relative path.
  EXPECT_EQ(std::filesystem::path((*arguments)[0]).filename(),
            std::filesystem::read_symlink("/proc/self/exe").filename());
}

TEST(Process, BootTimeIsInThePast) {
  const auto boot = bootTime();
  ASSERT_TRUE(boot);
  EXPECT_GT(*boot, 0);
  EXPECT_LE(*boot, static_cast<std::int64_t>(std::time(nullptr)));
  EXPECT_GT(clockTicksPerSecond(), 0.0);
}

TEST(Process, PidfdTellsTheExit) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sleeps until it is killed, so it is surely alive at the first poll.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const int fd = pidfdOpen(child);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  pollfd p{fd, POLLIN, 0};
  // A zero timeout asks without waiting: the descriptor is not readable while the child lives.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::kill(child, SIGKILL);
  // The descriptor becomes readable at the exit itself, before waitpid collects the child.
  EXPECT_EQ(::poll(&p, 1, 30000), 1);
  ::close(fd);
  ::waitpid(child, nullptr, 0);
  // Opening fails only once the child has been reaped; until then its pid is still taken.
  EXPECT_LT(pidfdOpen(child), 0);
}

TEST(Accounts, UsersGroupsAndHome) {
  const auto me = userForUid(::geteuid());
  ASSERT_TRUE(me);
  const auto byName = userForName(me->name);
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->uid, ::geteuid());
  const auto primary = groupForGid(me->gid);
  ASSERT_TRUE(primary);
  EXPECT_TRUE(isMemberOfGroup(*me, *primary));
  EXPECT_EQ(groupForName(primary->name)->gid, me->gid);
  EXPECT_FALSE(userForUid(static_cast<uid_t>(-1)));
  EXPECT_FALSE(userForName("no such user here"));
  EXPECT_FALSE(groupForGid(static_cast<gid_t>(-1)));

  const char* saved = std::getenv("HOME");
  const std::string savedHome = saved ? saved : "";
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(homeDirectory(), "/somewhere/else");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset: the account's own directory is used, or / if that is empty too.
  EXPECT_EQ(homeDirectory(), me->home.empty() ? "/" : me->home);
  if (saved) {
    ::setenv("HOME", savedHome.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace platform::sys
