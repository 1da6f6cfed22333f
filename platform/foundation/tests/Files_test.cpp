// The file-system calls never go through a link where they promise not to: a removal stays in
// its tree, a held folder refuses a link in place of a folder, and the changes of an item leave a
// link's target alone.

#include "platform/foundation/Files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
namespace files = platform::foundation::files;

class FilesTest : public platform::testing::TempRootTest {};

TEST_F(FilesTest, RemovingATreeRemovesLinksAsLinks) {
  // The folder around the file is kept, not the file, so that a folder link and a file link can
  // both point out of the tree.
  const fs::path outside = tempRoot().writeFile("/outside/keep", "x").parent_path();
  tempRoot().writeFile("/tree/a/b/file", "y");
  fs::create_directory_symlink(outside, tempRoot().path("/tree/a/to-outside"));
  fs::create_symlink(outside / "keep", tempRoot().path("/tree/file-link"));
  // The trailing slash does not hinder the removal of the folder itself.
  ASSERT_TRUE(files::removeTree(tempRoot().path("/tree/").string()));
  // symlink_status does not follow links, so a leftover link with a dead target would still be
  // noticed here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tempRoot().path("/tree"))));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // A link at the top is removed itself, its target stays.
  fs::create_directory_symlink(outside, tempRoot().path("/top-link"));
  ASSERT_TRUE(files::removeTree(tempRoot().path("/top-link").string()));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_FALSE(files::removeTree(tempRoot().path("/missing").string()));
  // The reason for a failure is left in errno, so it has to be read before another call can change
  // it.
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesTest, HeldFoldersRefuseLinksAndChangeItemsNotTheirTargets) {
  const fs::path target = tempRoot().writeFile("/data/target", "x", 0600);
  fs::create_symlink(target, tempRoot().path("/data/link"));
  fs::create_directory_symlink(tempRoot().path("/data"), tempRoot().path("/folder-link"));
  EXPECT_FALSE(files::Folder::open(tempRoot().path("/folder-link").string()));
  // The second argument allows a link as the last part of the path; without it the same path is
  // refused.
  EXPECT_TRUE(files::Folder::open(tempRoot().path("/folder-link").string(), true));

  auto data = files::Folder::open(tempRoot().path("/data").string());
  ASSERT_TRUE(data);
  EXPECT_FALSE(data.openFolder("link"));
  EXPECT_FALSE(data.openFile("link", O_RDONLY));
  struct stat info {};
  // The status is that of the link itself, which is why S_ISLNK holds.
  ASSERT_TRUE(data.statusOf("link", &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_FALSE(data.setModeOf("link", 0644));
  EXPECT_FALSE(files::setItemMode(tempRoot().path("/data/link").string(), 0644));
  // This status follows links. The mode is still the 0600 given at creation, so neither refused
  // change reached the target through the link.
  ASSERT_TRUE(files::followedStatus(target.string(), &info));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_TRUE(data.setModeOf("target", 0640));
  ASSERT_TRUE(files::itemStatus(target.string(), &info));
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  ASSERT_TRUE(data.makeFolder("sub", 0700));
  // The new name is relative to the folder passed second; here both ends are the same held folder.
  ASSERT_TRUE(data.rename("target", data, "renamed"));
  auto names = data.entries();
  ASSERT_TRUE(names);
  // A directory lists its entries in no fixed order, so they are sorted before the comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"link", "renamed", "sub"}));
  EXPECT_EQ(data.linkTarget("link"), target.string());
  EXPECT_TRUE(data.removeTree("sub"));
  EXPECT_TRUE(data.remove("link"));
  // Both paths reach the same file, one of them through the folder link, so resolving them must
  // give one result.
  EXPECT_EQ(files::resolvedPath(tempRoot().path("/folder-link/renamed").string()),
            files::resolvedPath(tempRoot().path("/data/renamed").string()));
}

}  // namespace
