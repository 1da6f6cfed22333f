/*
 * Runs the installer's file manager inside a temporary root and covers rule lookup, owner
 * resolution, folder chains, links, walks and the private copy of the bundle. The fixture writes
 * the account files first and then has the shared user manager reread them, because names such as
 * "admin" have to resolve to ids this process may set. The tests turn root-relative paths into
 * host paths with `host`, then check either the returned attributes, the result on disk or the
 * order in which a walk called back.
 */
#include "Installer/Installer/OVNInstallerFileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Installer/Installer/OVNInstallerUserManager.h"
#include "foundation/NSFileManager+Orvane.h"
#include "platform/testing/TempRoot.h"

namespace fs = std::filesystem;
using namespace NSFileManager;
using Dictionary = platform::foundation::Value::Dictionary;
using platform::foundation::Value;

namespace {

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "root", "wheel" and "admin" name this test's own user and group, so that the owners the
    // rules give can be set without privileges.
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    root_.writeFile("/etc/passwd", "root:x:" + uid + ":" + gid + "::/root:/bin/sh\n");
    root_.writeFile("/etc/group", "wheel:x:" + gid + ":\nadmin:x:" + gid + ":\n");
    // The reread has to follow both writes, or the shared manager could still answer with accounts
    // from before this root existed.
    OVNInstallerUserManager::defaultManager().updateUsersAndGroups();
  }
  std::string host(const char* path) { return root_.path(path).string(); }
  platform::testing::TempRoot root_;
};

// The mode is printed in decimal: 0640 reads as 416, 0644 as 420 and 0755 as 493. Both lookups are
// dereferenced unchecked, so a rule passed here must hold a group name and a mode.
std::string summary(const std::optional<Dictionary>& rule) {
  if (!rule) return "none";
  return (*rule->find(NSFileGroupOwnerAccountName)).stringValue() + " " +
         std::to_string((*rule->find(NSFilePosixPermissions)).integerValue());
}

// Lookups compare the path under the root prefix and climb by whole components.
TEST_F(FileManagerTest, RulesFitByTypeExactPathAndWholeComponents) {
  OVNInstallerFileManager manager;
  // `/Library/LogsOld` shares its text with `/Library/Logs` but not a whole component, so it gets
  // the general 420 instead of 416. `/Library/Logs` and `/Library/Printers` themselves also get
  // the general rule, since the special ones hold only below them. `/Library/Printers/a/b` shows a
  // climb of more than one level.
  struct Case {
    const char* path;
    const char* type;
    std::string expected;
  } cases[] = {
      {"/Library/Logs/x.log", NSFileTypeRegular, "admin 416"},
      {"/Library/LogsOld/x.log", NSFileTypeRegular, "wheel 420"},
      {"/Library/Logs", NSFileTypeRegular, "wheel 420"},
      {"/Library/Printers/a/b", NSFileTypeDirectory, "admin 493"},
      {"/Library/Printers", NSFileTypeDirectory, "wheel 493"},
      {"/usr/bin/tool", NSFileTypeRegular, "wheel 493"},
      {"/", NSFileTypeDirectory, "none"},
      {"/x", NSFileTypeSocket, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summary(manager.permissionsOfItemAtPath(host(c.path), c.type)), c.expected) << c.path;
  }

  // An exact entry whose rules are all wildcards does not fit its own path: the climb decides.
  // An executable rule without the executable key is answered with it, the table unchanged.
  Dictionary wildcard{{kManifestIsWildcardPath, Value(true)},
                      {NSFileGroupOwnerAccountName, Value("admin")},
                      {NSFilePosixPermissions, Value(0700)}};
  // This rule has no wildcard key, so it fits only its own path. Its mode 0711 is the 457 expected
  // below.
  Dictionary plain{{NSFileGroupOwnerAccountName, Value("staff")},
                   {NSFilePosixPermissions, Value(0711)}};
  Dictionary table{
      {NSFileTypeDirectory, Value(Dictionary{{"/opt", Value(Value::Array{Value(wildcard)})},
                                             {"/", Value(Value::Array{Value(plain)})}})},
      {kManifestFileTypeExecutable,
       Value(Dictionary{{"/opt", Value(Value::Array{Value(wildcard)})}})},
  };
  OVNInstallerFileManager custom(table);
  // The climb from `/opt` reaches `/`, but the plain rule there fits only `/` itself, so nothing
  // is left to answer with.
  EXPECT_EQ(summary(custom.permissionsOfItemAtPath(host("/opt"), NSFileTypeDirectory)), "none");
  EXPECT_EQ(summary(custom.permissionsOfItemAtPath("/", NSFileTypeDirectory)), "staff 457");
  // Neither `/opt/bin/tool` nor `/opt/bin` has an entry, so the climb ends at the wildcard rule of
  // `/opt`.
  const auto executable =
      custom.permissionsOfItemAtPath(host("/opt/bin/tool"), kManifestFileTypeExecutable);
  ASSERT_TRUE(executable);
  EXPECT_TRUE(executable->find(kManifestIsExecutable)->boolValue());
  EXPECT_EQ(custom.permissionRules(), table);
}

TEST_F(FileManagerTest, OwnerNamesAndNumericAttributes) {
  const std::int64_t gid = ::getgid();
  // Ids given as numbers pass through unchanged, known or not (5 and 6), while names go through
  // the fixture's accounts. Owner and group are resolved separately, so a name may stand beside a
  // number. One unknown name, or a group given in neither form, fails the whole call. Mode 0600
  // reads as 384.
  struct Case {
    Dictionary info;
    std::string expected;  // "uid gid mode" or the error's beginning
  } cases[] = {
      {{{NSFileOwnerAccountID, Value(0)}, {NSFileGroupOwnerAccountID, Value(80)}},
       "Posix permissions missing from info"},
      {{{NSFileOwnerAccountID, Value(5)},
        {NSFileGroupOwnerAccountID, Value(6)},
        {NSFilePosixPermissions, Value(0644)}},
       "5 6 420"},
      {{{NSFileOwnerAccountName, Value("root")},
        {NSFileGroupOwnerAccountID, Value(80)},
        {NSFilePosixPermissions, Value(0600)}},
       std::to_string(::getuid()) + " 80 384"},
      {{{NSFileOwnerAccountID, Value(0)},
        {NSFileGroupOwnerAccountName, Value("admin")},
        {NSFilePosixPermissions, Value(0600)}},
       "0 " + std::to_string(gid) + " 384"},
      {{{NSFileOwnerAccountName, Value("nobody-here")},
        {NSFileGroupOwnerAccountName, Value("wheel")},
        {NSFilePosixPermissions, Value(0600)}},
       "Cannot resolve user id or group id"},
      {{{NSFileOwnerAccountName, Value("root")}, {NSFilePosixPermissions, Value(0600)}},
       "Cannot resolve user id or group id"},
  };
  for (const Case& c : cases) {
    platform::foundation::Error error("", 0);
    const auto attributes =
        OVNInstallerFileManager::ensureOwnerIdsAndPermissionsSpecified(c.info, &error);
    // Success and failure are folded into one text so that a single table can hold both kinds of
    // case.
    const std::string got =
        attributes
            ? std::to_string(attributes->find(NSFileOwnerAccountID)->integerValue()) + " " +
                  std::to_string(attributes->find(NSFileGroupOwnerAccountID)->integerValue()) +
                  " " + std::to_string(attributes->find(NSFilePosixPermissions)->integerValue())
            : error.localizedDescription();
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }

  platform::foundation::Error error("", 0);
  // The fixture gives "admin" this process's own group id, yet 80 also answers "admin". That name
  // therefore does not depend on the fixture's group file.
  EXPECT_EQ(
      OVNInstallerFileManager::groupNameFromFileInfo({{NSFileGroupOwnerAccountID, Value(80)}}),
      "admin");
  // The error text takes its path from the same info dictionary as the id. Without a path entry it
  // prints "(null)", as the group case below shows.
  EXPECT_FALSE(OVNInstallerFileManager::userNameFromFileInfo(
      {{NSFileOwnerAccountID, Value(7)}, {kManifestFilePath, Value("/x")}}, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Error: unknown user id: 7 read from manifest for path /x");
  EXPECT_FALSE(OVNInstallerFileManager::groupNameFromFileInfo({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Error: no group name or id in manifest for path (null)");
}

// `lstat` reads a link itself, not its target. The mask drops the file type bits and keeps the
// permissions with the setuid, setgid and sticky bits.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(FileManagerTest, FolderChainsTakeTheirRulesAndStopAtNonFolders) {
  OVNInstallerFileManager manager;
  platform::foundation::Error error("", 0);
  ::umask(022);
  // No part of this chain has been made by the test, so one call has to create each level. The
  // umask is fixed first so that the modes checked below do not depend on the environment the test
  // was started from.
  ASSERT_TRUE(manager.createDirectoryWithIntermediatesAtPath(host("/Library/Printers/a/b"), &error))
      << error.description();
  EXPECT_EQ(modeOf(root_.path("/Library")), 0755u);
  EXPECT_EQ(modeOf(root_.path("/Library/Printers/a/b")), 0755u);

  // A file, or a link to a folder, is no folder to make a chain in.
  root_.writeFile("/file", "x");
  EXPECT_FALSE(manager.createDirectoryWithIntermediatesAtPath(host("/file/sub"), &error));
  fs::create_directory_symlink(root_.path("/Library"), root_.path("/link"));
  EXPECT_FALSE(manager.createDirectoryWithIntermediatesAtPath(host("/link/sub"), &error));
  // Following the link would have made the folder here, so its absence shows that the refusal came
  // before anything was created.
  EXPECT_FALSE(fs::exists(root_.path("/Library/sub")));
}

TEST_F(FileManagerTest, SymbolicLinksGetTheirOwnerAndReplaceOnlyTheLink) {
  OVNInstallerFileManager manager;
  // One rule serves the links in this test. It is looked up for `/opt/l` but holds just as well
  // for `/opt/new/l`, as both lie under the same part of the tree.
  const auto rule = manager.permissionsOfItemAtPath(host("/opt/l"), NSFileTypeSymbolicLink);
  ASSERT_TRUE(rule);
  platform::foundation::Error error("", 0);
  const std::string link = host("/opt/new/l");
  // `/opt/new` does not exist yet, so the call also has to make the parent folder.
  ASSERT_TRUE(manager.createSymbolicLinkAtPath(link, "/target", *rule, false, &error))
      << error.description();
  EXPECT_EQ(fs::read_symlink(link), "/target");

  // The fourth argument decides about replacing: with false, an existing entry makes the call
  // fail.
  EXPECT_FALSE(manager.createSymbolicLinkAtPath(link, "/other", *rule, false, &error));
  // A link to a folder is replaced as a link; the folder it named stays whole.
  root_.writeFile("/keep/inside", "x");
  // `fs::remove` takes away the link only, which frees the name for a link to a real folder.
  fs::remove(link);
  fs::create_directory_symlink(root_.path("/keep"), link);
  ASSERT_TRUE(manager.createSymbolicLinkAtPath(link, "/other", *rule, true, &error))
      << error.description();
  EXPECT_EQ(fs::read_symlink(link), "/other");
  EXPECT_TRUE(fs::exists(root_.path("/keep/inside")));

  // Even with replacing allowed, info without a mode is refused, with the same error as in the
  // attribute test above.
  EXPECT_FALSE(manager.createSymbolicLinkAtPath(link, "/x", {}, true, &error));
  EXPECT_TRUE(error.localizedDescription().starts_with("Posix permissions missing"));
}

TEST_F(FileManagerTest, WalksSkipLinksAndExcludedFolders) {
  root_.writeFile("/tree/a/one", "1");
  root_.writeFile("/tree/a/deep/two", "2");
  root_.writeFile("/tree/b/three", "3");
  root_.writeFile("/tree/ab/four", "4");
  // `c` appears in none of the full listings below: a link to a folder is neither reported nor
  // entered, so the files of `a` are not seen twice.
  fs::create_directory_symlink(root_.path("/tree/a"), root_.path("/tree/c"));
  const std::string tree = host("/tree");
  std::vector<std::string> seen;
  // Paths are recorded relative to the tree, with a trailing slash for folders. For example
  // `<tree>/a/deep` becomes "a/deep/". Returning true lets a walk go on.
  auto record = [&](const std::string& path, bool isDirectory) {
    seen.push_back(path.substr(tree.size() + 1) + (isDirectory ? "/" : ""));
    return true;
  };
  EXPECT_TRUE(
      OVNInstallerFileManager::walkDirectory(tree, "", std::optional<std::string>("a"), record));
  // "ab" begins with the excluded "a": a plain text prefix.
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "ab/", "b/", "b/three"}));

  seen.clear();
  // The list form takes several exclusions, each relative to the tree, so a nested folder such as
  // "a/deep" can be named. The result also shows the order: names are sorted, and a folder's
  // content follows it directly.
  EXPECT_TRUE(OVNInstallerFileManager::walkDirectory(
      tree, "", std::optional<std::vector<std::string>>({"a/deep", "b"}), record));
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "a/deep/", "a/one", "ab/", "ab/four", "b/"}));

  seen.clear();
  // A callback that returns false ends the walk at once and makes it return false: the third entry
  // is recorded and no fourth follows.
  EXPECT_FALSE(OVNInstallerFileManager::walkDirectory(
      tree, "", std::optional<std::string>(), [&](const std::string& path, bool isDirectory) {
        record(path, isDirectory);
        return seen.size() < 3;
      }));
  EXPECT_EQ(seen.size(), 3u);

  seen.clear();
  // The first callback decides whether a folder is entered, the second whether the search is over.
  // `b` is therefore reported but "b/three" is not. Each level is finished before the next, so
  // "a/deep/two" comes last, and finding it gives true.
  EXPECT_TRUE(OVNInstallerFileManager::breadthFirstSearchOfDirectory(
      tree, [](const std::string& path) { return !path.ends_with("/b"); },
      [&](const std::string& path, bool isDirectory) {
        record(path, isDirectory);
        return path.ends_with("two");
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "ab/", "b/", "a/deep/", "a/one", "ab/four",
                                            "a/deep/two"}));
  // When no entry satisfies the second callback, the search runs out of entries and returns false.
  EXPECT_FALSE(OVNInstallerFileManager::breadthFirstSearchOfDirectory(
      tree, [](const std::string&) { return true; },
      [](const std::string&, bool) { return false; }));
}

TEST_F(FileManagerTest, PrivateCopyGoesToTheUsersCachesWithTheSupportFolder) {
  ::setenv("HOME", "/home/tester", 1);
  // The 0755 mode and the relative link are there to be compared later: the copy has to keep the
  // executable bits and the link's text as written.
  root_.writeFile("/Applications/Orvane Installer.app/Contents/MacOS/run", "bin", 0755);
  fs::create_symlink("MacOS/run", root_.path("/Applications/Orvane Installer.app/Contents/r"));
  const std::string app = host("/Applications/Orvane Installer.app");

  platform::foundation::Error error("", 0);
  auto copy = OVNInstallerFileManager::pathForAccessibleCopyOfBundle(app, &error);
  ASSERT_TRUE(copy) << error.description();
  const fs::path folder = fs::path(*copy).parent_path();
  // HOME names `/home/tester`, and the copy lands in that path under the temporary root.
  EXPECT_EQ(folder.parent_path(), root_.path("/home/tester/Library/Caches"));
  EXPECT_TRUE(folder.filename().string().starts_with("com.orvane.endpoint.installer-"));
  // The copy is named "Installer.app" whatever the source bundle was called.
  EXPECT_EQ(fs::path(*copy).filename(), "Installer.app");
  EXPECT_EQ(modeOf(fs::path(*copy) / "Contents/MacOS/run"), 0755u);
  EXPECT_EQ(fs::read_symlink(fs::path(*copy) / "Contents/r"), "MacOS/run");
  // No components folder lies beside the bundle yet, so the copy gets no support folder. The
  // second copy below has one.
  EXPECT_FALSE(fs::exists(folder / kOVNInstallerSupportFolderName));

  root_.writeFile("/Applications/Orvane Installer Components/OrvaneCloudConfig.plist", "<x/>");
  // The trailing slash must not matter: the components folder beside the bundle still has to be
  // found. Each call makes its own folder, so the second copy does not overwrite the first.
  const auto second = OVNInstallerFileManager::pathForAccessibleCopyOfBundle(app + "/", &error);
  ASSERT_TRUE(second) << error.description();
  EXPECT_NE(*second, *copy);
  EXPECT_TRUE(fs::exists(fs::path(*second).parent_path() / kOVNInstallerSupportFolderName /
                         "OrvaneCloudConfig.plist"));

  EXPECT_FALSE(
      OVNInstallerFileManager::pathForAccessibleCopyOfBundle(host("/missing.app"), &error));
  EXPECT_TRUE(error.localizedDescription().starts_with("Unable to copy Installer at"));
  // The test program was not started from a translocated bundle, so there is no original location
  // to report.
  EXPECT_FALSE(OVNInstallerFileManager::translocatedMainBundleOriginalLocation());
}

}  // namespace
