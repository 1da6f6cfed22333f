/*
 * Checks BootstrapperUtilities against a real file system under a temporary root: owner, mode and
 * content of the written configuration and the cache folders, the refusal of folders prepared by
 * others, process launch, removal and the bundle check. The file tests lay out their starting
 * state through tempRoot, call the utility and then look at the disk with lstat or a plain read.
 * Cases that need files owned by user 0 or by a foreign user are skipped without root.
 */
#include "bootstrap/BootstrapperUtilities.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "foundation/OrvaneKit/PlatformError.h"
#include "platform/foundation/PropertyList.h"
#include "platform/testing/TempRootTest.h"

namespace fs = std::filesystem;
using platform::foundation::Value;

namespace {

class BootstrapperUtilitiesTest : public platform::testing::TempRootTest {
 protected:
  BootstrapperUtilities utilities;
};

// Sets the process umask for the scope.
struct Umask {
  // umask returns the old mask as it sets the new one, so the destructor can put it back, also
  // when an ASSERT leaves the test early.
  explicit Umask(mode_t mask) : previous(::umask(mask)) {}
  ~Umask() { ::umask(previous); }
  mode_t previous;
};

struct stat statOf(const fs::path& path) {
  struct stat info {};
  // lstat does not follow links, so a link in place of a folder would fail the S_ISDIR check
  // instead of passing as its target.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

Value::Dictionary readConfiguration(const fs::path& path) {
  auto value = platform::foundation::readPropertyListFile(path.string());
  return value && value->asDictionary() ? *value->asDictionary() : Value::Dictionary{};
}

TEST_F(BootstrapperUtilitiesTest, ConfigurationFileIsRootOnlyWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the file is given to user 0";
  // Another file in the folder stays as it is.
  tempRoot().writeFile("/Library/Application Support/Orvane/yot/config/other.plist", "keep", 0644);
  // The existing file is open to all, so the 0600 checked below cannot come about by keeping the
  // old mode.
  tempRoot().writeFile("/Library/Application Support/Orvane/yot/config/configuration.plist", "old",
                       0666);
  // A mask of 0 clears no permission bits, so a mode that relied on the usual 022 would show up
  // here.
  Umask open(0);
  utilities.writeYotConfiguration({{"RegistrationServerURL", Value("https://m.orvane.com")},
                                   {"CommandLineArgsEnabled", Value(true)}});

  const auto file =
      tempRoot().path("/Library/Application Support/Orvane/yot/config/configuration.plist");
  const auto info = statOf(file);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 0u);
  // 07777 also covers the set-user, set-group and sticky bits, which must be clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const auto written = readConfiguration(file);
  EXPECT_EQ(written.size(), 2u);
  EXPECT_FALSE(written.contains("RegistrationToken"));
  ASSERT_TRUE(written.find("CommandLineArgsEnabled"));
  EXPECT_EQ(*written.find("CommandLineArgsEnabled"), Value(true));
  EXPECT_EQ(tempRoot().readFile("/Library/Application Support/Orvane/yot/config/other.plist"),
            "keep");
  // Nothing but the two files: no temporary file is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 2);
}

TEST_F(BootstrapperUtilitiesTest, FailedConfigurationWriteLeavesTheOldFileWhole) {
  const Value::Dictionary old{{"RegistrationToken", Value("old-token")}};
  const auto file =
      tempRoot().path("/Library/Application Support/Orvane/yot/config/configuration.plist");
  // Only root can let the utility write the first file, since it hands the file to user 0;
  // otherwise the starting content is written directly.
  if (::geteuid() == 0) {
    utilities.writeYotConfiguration(old);
  } else {
    tempRoot().makeDirectory("/Library/Application Support/Orvane/yot/config");
    ASSERT_TRUE(platform::foundation::writePropertyListFile(
        Value(old), file.string(), platform::foundation::PropertyListFormat::XML));
  }
  const auto before =
      tempRoot().readFile("/Library/Application Support/Orvane/yot/config/configuration.plist");

  // A write that cannot finish: the file-size limit stops it midway (as root; without root the
  // change of owner refuses it before anything is written).
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Crossing the file-size limit raises SIGXFSZ, which ends the process by default; with the
  // signal ignored, the write fails with an error that can be turned into an exception.
  auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The 64 KiB token is sixteen times this limit, so the new content cannot be written whole. Only
  // the soft limit is lowered, which lets the saved one be restored without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Value::Dictionary big{{"RegistrationToken", Value(std::string(64 * 1024, 'x'))}};
  // EXPECT and not ASSERT: the limit and the signal handler must be restored even when nothing is
  // thrown.
  EXPECT_THROW(utilities.writeYotConfiguration(big), OrvaneKit::PlatformError);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(
      tempRoot().readFile("/Library/Application Support/Orvane/yot/config/configuration.plist"),
      before);
  EXPECT_EQ(readConfiguration(file), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(BootstrapperUtilitiesTest, CacheFoldersAreRootOwned0755WhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders are given to user 0";
  const auto caches = tempRoot().makeDirectory("/Library/Caches");
  // Set by chmod, since a mode given at creation is subject to the umask. Writable by all with the
  // sticky bit, the parent still has to be accepted.
  ASSERT_EQ(::chmod(caches.c_str(), 01777), 0);
  Umask open(0);
  const auto directories = utilities.makeTemporaryDirectoriesForTARN3("/Resources");
  EXPECT_EQ(directories.repoDirectory, tempRoot().path("/Library/Caches/com.orvane.pex/warehouse"));
  EXPECT_EQ(directories.cidDirectory, tempRoot().path("/Library/Caches/com.orvane.pex/CID"));
  EXPECT_EQ(directories.certDirectory, "/Resources");
  EXPECT_FALSE(directories.usingDevCid);
  for (const char* folder : {"/Library/Caches/com.orvane.pex", "/Library/Caches/com.orvane.pex/CID",
                             "/Library/Caches/com.orvane.pex/warehouse"}) {
    SCOPED_TRACE(folder);
    const auto info = statOf(tempRoot().path(folder));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
  }
  // A second run finds them secure and uses them.
  EXPECT_EQ(utilities.makeTemporaryDirectoriesForTARN3("/Resources"), directories);

  // The developer folder, where it exists, is the unpacked-bundle folder.
  tempRoot().makeDirectory("/Library/Caches/com.orvane.pex/dev_CID", 0755);
  const auto developer = utilities.makeTemporaryDirectoriesForTARN3("/Resources");
  EXPECT_TRUE(developer.usingDevCid);
  EXPECT_EQ(developer.cidDirectory, tempRoot().path("/Library/Caches/com.orvane.pex/dev_CID"));
}

TEST_F(BootstrapperUtilitiesTest, PlantedCacheFoldersAreRefusedBeforeAnythingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: planted folders belong to another user";
  struct Case {
    const char* name;
    const char* folder;  // planted
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"cache folder of another user", "/Library/Caches/com.orvane.pex", 1000, 0755},
      {"cache folder writable by all", "/Library/Caches/com.orvane.pex", 0, 0777},
      {"developer folder of another user", "/Library/Caches/com.orvane.pex/dev_CID", 1000, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so a folder planted for one cannot be the cause of a refusal in
    // the next.
    platform::testing::TempRoot root;
    ASSERT_EQ(::chmod(root.makeDirectory("/Library/Caches").c_str(), 01777), 0);
    // Parent of the developer folder in the third case, where it stays sound; in the first two
    // cases the same path is given its bad owner or mode below.
    root.makeDirectory("/Library/Caches/com.orvane.pex", 0755);
    const auto planted = root.makeDirectory(c.folder, c.mode);
    ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(planted.c_str(), c.owner, c.owner), 0);
    EXPECT_THROW(utilities.makeTemporaryDirectoriesForTARN3("/Resources"),
                 OrvaneKit::PlatformError);
    // The throw has to come before the repository folder is made.
    EXPECT_FALSE(fs::exists(root.path("/Library/Caches/com.orvane.pex/warehouse")));
  }
  // A link in place of the cache folder is refused too.
  platform::testing::TempRoot root;
  ASSERT_EQ(::chmod(root.makeDirectory("/Library/Caches").c_str(), 01777), 0);
  const auto elsewhere = root.makeDirectory("/elsewhere", 0755);
  fs::create_directory_symlink(elsewhere, root.path("/Library/Caches/com.orvane.pex"));
  EXPECT_THROW(utilities.makeTemporaryDirectoriesForTARN3("/Resources"), OrvaneKit::PlatformError);
  // Had the link been followed, the new folders would have appeared in its target.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(BootstrapperUtilitiesTest, LaunchAndWaitGivesTheStatusOrTheLaunchError) {
  auto task = std::make_shared<platform::foundation::Task>();
  task->setLaunchPath("/bin/sh");
  task->setArguments({"-c", "exit 9"});
  task->setCurrentDirectoryPath(tempRoot().root().string());
  EXPECT_EQ(utilities.launchProcessAndWaitForExit(task), 9);

  auto killed = std::make_shared<platform::foundation::Task>();
  killed->setLaunchPath("/bin/sh");
  killed->setArguments({"-c", "kill -9 $$"});
  // A kill by signal 9 and an exit with 9 give the same number; only the termination reason tells
  // them apart.
  EXPECT_EQ(utilities.launchProcessAndWaitForExit(killed), 9);
  EXPECT_EQ(killed->terminationReason(),
            platform::foundation::Task::TerminationReason::UncaughtSignal);

  auto missing = std::make_shared<platform::foundation::Task>();
  missing->setLaunchPath(tempRoot().path("/no/such/tool").string());
  EXPECT_THROW(utilities.launchProcessAndWaitForExit(missing), OrvaneKit::PlatformError);
}

TEST_F(BootstrapperUtilitiesTest, RemoveItemAndBundleSecurity) {
  const auto tree = tempRoot().makeDirectory("/tree/a/b");
  tempRoot().writeFile("/tree/a/b/file", "x");
  utilities.removeItem(tempRoot().path("/tree").string());
  EXPECT_FALSE(fs::exists(tempRoot().path("/tree")));
  // The item is gone by now, and removing a path that does not exist is an error, not a no-op.
  EXPECT_THROW(utilities.removeItem(tempRoot().path("/tree").string()), OrvaneKit::PlatformError);

  // A bundle inside a folder writable by others, and an unsigned bundle in a secure place.
  const auto open = tempRoot().makeDirectory("/open", 0777);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  tempRoot().makeDirectory("/open/App.app/Contents", 0755);
  // The bundle's own mode is 0755; the refusal comes from the folder around it, through which
  // others could swap the bundle.
  EXPECT_FALSE(utilities.validateBundleSecurity(tempRoot().path("/open/App.app").string()));
  tempRoot().makeDirectory("/secure/App.app/Contents", 0755);
  tempRoot().writeFile("/secure/App.app/Contents/Info.plist", "<plist/>", 0644);
  EXPECT_FALSE(utilities.validateBundleSecurity(tempRoot().path("/secure/App.app").string()));
}

}  // namespace
