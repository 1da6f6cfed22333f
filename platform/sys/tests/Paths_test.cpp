/*
 * Checks how absolute paths are moved under a configurable root and how the runtime directory is
 * made there. The root comes from an override set for testing or else from an environment
 * variable. Both are state of the whole process, so the tests that change them put them back.
 */
#include "platform/sys/Paths.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/testing/TempRootTest.h"

namespace platform::sys {
namespace {

using platform::testing::TempRoot;
using platform::testing::TempRootTest;

class PathsTest : public TempRootTest {};

TEST_F(PathsTest, PrefixesAbsolutePathsWithTheRoot) {
  const std::string r = tempRoot().root().string();
  // Dots are resolved before the root is put in front, so /../../etc/passwd stops at the root and
  // cannot climb out of it. Relative and empty paths come back unchanged.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"/Library/Orvane Anti-Virus/pex.plist", r + "/Library/Orvane Anti-Virus/pex.plist"},
      {"/", r + "/"},
      {"/var//run/./orvane", r + "/var/run/orvane"},
      {"/../../etc/passwd", r + "/etc/passwd"},
      {"/Library/a/../../../etc", r + "/etc"},
      {"relative/file", "relative/file"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(path(c.in), c.out) << c.in;
}

TEST(PathsRootTest, RootComesFromTheEnvironmentUnlessOverridden) {
  const char* saved = std::getenv(kRootEnvironmentVariable);
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  std::string savedValue = saved ? saved : "";

  ::unsetenv(kRootEnvironmentVariable);
  EXPECT_EQ(root(), "/");
  EXPECT_EQ(path("/Library/X"), "/Library/X");

  ::setenv(kRootEnvironmentVariable, "", 1);
  EXPECT_EQ(path("/Library/X"), "/Library/X");

  ::setenv(kRootEnvironmentVariable, "/srv/root/",
           1);  // read at every call, trailing slash ignored
  EXPECT_EQ(path("/Library/X"), "/srv/root/Library/X");

  // The override wins over the variable until std::nullopt takes it away again.
  setRootForTesting("/other");
  EXPECT_EQ(path("/Library/X"), "/other/Library/X");
  setRootForTesting(std::nullopt);
  EXPECT_EQ(path("/Library/X"), "/srv/root/Library/X");

  if (saved)
    ::setenv(kRootEnvironmentVariable, savedValue.c_str(), 1);
  else
    ::unsetenv(kRootEnvironmentVariable);
}

TEST_F(PathsTest, RuntimeDirectoryIsMadeUnderTheRootWithMode0755) {
  // With this mask a plain mkdir for 0755 would give 0700, so the check below fails unless the
  // mode is set regardless of the mask.
  mode_t old = ::umask(077);
  std::string dir = runtimeDirectory();
  ::umask(old);
  EXPECT_EQ(dir, tempRoot().root().string() + "/var/run/orvane");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(runtimeDirectory(), dir);  // a second call finds it
}

TEST_F(PathsTest, RuntimeDirectoryFailsClearlyWhenAFileIsInTheWay) {
  tempRoot().writeFile("/var/run/orvane", "not a folder");
  EXPECT_THROW(runtimeDirectory(), std::filesystem::filesystem_error);
}

TEST_F(PathsTest, ChildProcessesInheritTheRoot) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A fresh process has no override, only the environment.
    setRootForTesting(std::nullopt);
    // _Exit skips the exit handlers and destructors copied from the parent, so the child does not
    // clean up files the parent still uses. The exit status carries the result back.
    std::_Exit(path("/x") == tempRoot().root().string() + "/x" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace platform::sys
