#include "platform/testing/TempRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/sys/Paths.h"

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempRootTest, PointsTheRootPrefixAtAFreshFolderAndRestoresIt) {
  const std::string before = sys::root();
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
  EXPECT_EQ(sys::root(), before);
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
