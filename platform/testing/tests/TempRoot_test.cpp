#include "platform/testing/TempRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/sys/Paths.h"
#include "platform/testing/ForkedChild.h"

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempRootTest, PointsTheRootPrefixAtAFreshFolderAndRestoresIt) {
  fs::path folder;
  {
    TempRoot outer;
    folder = outer.root();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(sys::root(), folder.string());
    EXPECT_STREQ(std::getenv(sys::kRootEnvironmentVariable), folder.c_str());
    {
      TempRoot inner;
      EXPECT_NE(inner.root(), folder);
      EXPECT_EQ(sys::root(), inner.root().string());
    }
    EXPECT_EQ(sys::root(), folder.string());
    EXPECT_STREQ(std::getenv(sys::kRootEnvironmentVariable), folder.c_str());
  }
  EXPECT_FALSE(fs::exists(folder));
  // Nothing to go back to but the real "/": the prefix stays on the ended root.
  EXPECT_EQ(sys::root(), folder.string());
  EXPECT_STREQ(std::getenv(sys::kRootEnvironmentVariable), folder.c_str());
}

// Work a test left queued may build paths after its root ended (a notification socket, a settings
// file): they land in the ended root, which goes again when the process exits, never in "/".
TEST(TempRootTest, WhatIsMadeAfterTheLastRootEndedGoesWithTheProcess) {
  TempRoot outer;  // the child makes its root in this one's temporary folder
  const fs::path base = outer.temporaryDirectory();
  ForkedChild child([&] {
    // The child starts with no root alive: as a test process does.
    ::setenv("TMPDIR", base.c_str(), 1);
    ::unsetenv(sys::kRootEnvironmentVariable);
    sys::setRootForTesting(std::nullopt);
    fs::path ended;
    {
      TempRoot root;
      ended = root.root();
    }
    const std::string late = sys::path("/var/run/orvane/notify");
    std::error_code ec;
    fs::create_directories(late, ec);
    const bool inEnded = late.rfind(ended.string() + "/", 0) == 0 && fs::is_directory(late);
    std::printf("%s\n", late.c_str());
    std::fflush(stdout);
    std::exit(inEnded ? 0 : 1);  // runs the process's exit handlers
    return 1;
  });
  ASSERT_EQ(child.wait(), 0) << child.output();
  EXPECT_TRUE(fs::is_empty(base)) << "the ended root stayed: " << child.output();
}

// Temporary files of a test and of the programs it starts (they inherit $TMPDIR) go with the
// root; a root made inside another's lifetime is made beside it, not in its temporary folder.
TEST(TempRootTest, TheTemporaryFolderIsTheRootsOwnAndGoesWithIt) {
  const char* original = std::getenv("TMPDIR");
  const std::optional<std::string> before =
      original ? std::optional<std::string>(original) : std::nullopt;
  fs::path temporary, innerTemporary, leftover;
  {
    TempRoot outer;
    temporary = outer.temporaryDirectory();
    EXPECT_STREQ(std::getenv("TMPDIR"), temporary.c_str());
    EXPECT_TRUE(fs::is_directory(temporary));
    EXPECT_EQ(temporary.parent_path(), outer.root().parent_path());
    EXPECT_TRUE(fs::is_empty(outer.root())) << "the root holds only what the test puts there";
    EXPECT_EQ(fs::status(temporary).permissions() & fs::perms::mask,
              fs::perms::all | fs::perms::sticky_bit);

    std::string pattern = temporary.string() + "/left-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    leftover = pattern;
    {
      TempRoot inner;
      innerTemporary = inner.temporaryDirectory();
      EXPECT_EQ(inner.root().parent_path(), outer.root().parent_path());
      EXPECT_STREQ(std::getenv("TMPDIR"), innerTemporary.c_str());
    }
    EXPECT_FALSE(fs::exists(innerTemporary));
    EXPECT_STREQ(std::getenv("TMPDIR"), temporary.c_str());
  }
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(temporary));
  const char* after = std::getenv("TMPDIR");
  EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, before);
}

TEST(TempRootTest, WritesFilesAndFoldersUnderTheRoot) {
  TempRoot root;
  fs::path file = root.writeFile("/Library/Orvane/settings.plist", "abc", 0600);
  EXPECT_EQ(file, root.root() / "Library/Orvane/settings.plist");
  EXPECT_EQ(root.readFile("/Library/Orvane/settings.plist"), "abc");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(root.path("/Library/../Library/Orvane"), sys::path("/Library/Orvane"));

  fs::path dir = root.makeDirectory("/var/run/orvane/mach", 0700);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(root.readFile("/missing"), std::nullopt);
  EXPECT_THROW(root.writeFile("relative", ""), std::invalid_argument);
}

TEST(TempRootTest, RemovalNeverFollowsLinksAndCopesWithLockedFolders) {
  TempRoot outside;  // stands for a folder that must survive
  fs::path precious = outside.writeFile("/keep/file", "keep");
  fs::path folder;
  {
    TempRoot root;
    folder = root.root();
    fs::create_directory_symlink(outside.root() / "keep", root.path("/link"));
    fs::path locked = root.writeFile("/locked/inner/file", "x");
    ::chmod(locked.parent_path().c_str(), 0500);
    ::chmod(locked.parent_path().parent_path().c_str(), 0);
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(precious));
}

}  // namespace
}  // namespace platform::testing
