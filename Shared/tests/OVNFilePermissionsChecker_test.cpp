/*
 * Exercises OVNFilePermissionsChecker on real files under a temporary root: whether an item, a
 * link or a whole path counts as secure, how trees are secured and copied, and which messages and
 * notifications follow from bad system settings. The fixture creates items with a chosen type,
 * owner and mode; a test then calls the static checker and looks at the file system, an Error, the
 * log or a callback. Throttle, clock and notifier are shared static state, so SetUp prepares them
 * and TearDown clears the hooks. Tests that depend on changed owners skip themselves without root.
 */
#include "Shared/OVNFilePermissionsChecker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/log/CaptureSink.h"
#include "platform/sys/Paths.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::Error;
using Paths = std::vector<std::string>;

constexpr uid_t kOtherUser = 1234;
constexpr gid_t kOtherGroup = 4321;

// Uses lstat so that a link is reported itself and not what it points to; the link tests depend on
// this to see the owner of the link.
struct stat lstatOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

class FilePermissionsTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // The hooks are static and capture this fixture, so TearDown has to remove them before the
    // fixture is destroyed. The throttle is reset as well, or a notification from an earlier test
    // could suppress the one expected here.
    OVNFilePermissionsChecker::resetThrottleForTesting();
    OVNFilePermissionsChecker::setClockForTesting([this] { return clock_; });
    OVNFilePermissionsChecker::setNotifierForTesting(
        [this](const std::string& name) { posted_.push_back(name); });
  }
  void TearDown() override {
    OVNFilePermissionsChecker::setClockForTesting(nullptr);
    OVNFilePermissionsChecker::setNotifierForTesting(nullptr);
  }

  bool root() const { return ::geteuid() == 0; }

  // Makes an item with exactly this owner and mode (umask and chmod rules aside).
  fs::path make(const std::string& productPath, char type, mode_t mode, uid_t uid = 0,
                gid_t gid = 0) {
    fs::path path = tempRoot().path(productPath);
    fs::create_directories(path.parent_path());
    switch (type) {
      case 'd':
        fs::create_directory(path);
        break;
      case 'f':
        std::ofstream(path) << "x";
        break;
      case 'p':
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case 's': {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // bind creates the socket item in the file system, and the item stays there after close,
        // so no listener is needed.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        break;
      }
    }
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    if (root()) {
      EXPECT_EQ(::lchown(path.c_str(), uid, gid), 0);
    }
    return path;
  }

  // The target is stored as given: a relative one is resolved against the folder of the link, and
  // it need not exist. lchown sets the owner of the link itself and leaves the target alone.
  fs::path link(const std::string& productPath, const std::string& target, uid_t uid = 0) {
    fs::path path = tempRoot().path(productPath);
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
    if (root()) {
      EXPECT_EQ(::lchown(path.c_str(), uid, 0), 0);
    }
    return path;
  }

  // Key folders as they should be.
  void secureKeyFolders() {
    ::chmod(tempRoot().root().c_str(), 0755);
    make("/Library", 'd', 0755);
    make("/Library/Application Support", 'd', 0755);
    make("/Library/Caches", 'd', 01777);
  }

  double clock_ = 5;  // a process started five seconds after boot
  std::vector<std::string> posted_;
};

// A macro and not a method, because GTEST_SKIP returns from the function that contains it; from
// inside a helper, the test body would go on.
#define REQUIRE_ROOT() \
  if (!root()) GTEST_SKIP() << "changing owners needs root"

TEST_F(FilePermissionsTest, SecureItemTable) {
  REQUIRE_ROOT();
  struct Row {
    const char* path;
    char type;
    mode_t mode;
    uid_t uid;
    bool secure;
  };
  // Owner, type and write access decide together. 0775, 0664 and 0602 fail because group or others
  // may write. 01777 passes for a folder of root, since the sticky bit keeps users from removing
  // each other's items, but 01755 fails when user 1234 owns the folder. A pipe and a socket fail
  // even with 0600 and root as owner, because of their type.
  const std::vector<Row> rows = {
      {"/t/sticky", 'd', 01777, 0, true},
      {"/t/open", 'd', 0777, 0, false},
      {"/t/groupdir", 'd', 0775, 0, false},
      {"/t/dir", 'd', 0755, 0, true},
      {"/t/file", 'f', 0644, 0, true},
      {"/t/groupfile", 'f', 0664, 0, false},
      {"/t/otherfile", 'f', 0602, 0, false},
      {"/t/users", 'f', 0644, kOtherUser, false},
      {"/t/usersdir", 'd', 01755, kOtherUser, false},
      {"/t/pipe", 'p', 0600, 0, false},
      {"/t/socket", 's', 0600, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    fs::path path = make(row.path, row.type, row.mode, row.uid);
    // Starts with a marker domain, so a call that fails without filling in the error is noticed in
    // the checks below.
    Error error("none", 0);
    EXPECT_EQ(OVNFilePermissionsChecker::isFileItemSecure(path, &error), row.secure);
    if (!row.secure) {
      EXPECT_EQ(error.domain(), kOVNFilePermissionsErrorDomain);
      EXPECT_EQ(error.code(), 2);
      EXPECT_TRUE(error.localizedDescription().starts_with("Error: path is not secure. " +
                                                           path.string() + "\n permissions: "));
      EXPECT_TRUE(error.userInfo().contains(kOVNCallHistoryKey));
    }
  }
  // Links: the link and its one target must both be secure.
  struct LinkRow {
    const char* path;
    std::string target;
    bool secure;
  };
  // Depends on the items made by the table above, and l-file must come before l-chain. The chain
  // ends at a secure file and is refused all the same, because the target of a link must not be a
  // link itself.
  const std::vector<LinkRow> links = {
      {"/t/l-file", tempRoot().path("/t/file").string(), true},
      {"/t/l-relative", "file", true},
      {"/t/l-insecure", "groupfile", false},
      {"/t/l-chain", "l-file", false},
      {"/t/l-dir", "sticky", true},
  };
  for (const LinkRow& row : links) {
    SCOPED_TRACE(row.path);
    fs::path path = link(row.path, row.target);
    Error error("none", 0);
    EXPECT_EQ(OVNFilePermissionsChecker::isFileItemSecure(path, &error), row.secure);
    if (!row.secure) {
      EXPECT_EQ(error.code(), 2);
      EXPECT_TRUE(error.localizedDescription().starts_with(
          "Error: symbolic link target is not secure for path: " + path.string()));
    }
  }
  fs::path foreignLink = link("/t/l-foreign", "file", kOtherUser);
  EXPECT_FALSE(OVNFilePermissionsChecker::isFileItemSecure(foreignLink));
  // A target that does not exist is reported with the Cocoa error for a missing file, not with the
  // checker's own domain and code 2, so a caller can tell the two cases apart.
  fs::path dangling = link("/t/l-dangling", "missing");
  Error error("none", 0);
  EXPECT_FALSE(OVNFilePermissionsChecker::isFileItemSecure(dangling, &error));
  EXPECT_EQ(error.domain(), platform::foundation::NSCocoaErrorDomain);
  EXPECT_EQ(error.code(), platform::foundation::NSFileReadNoSuchFileError);
}

TEST_F(FilePermissionsTest, PathCheckExaminesEachPrefixOnce) {
  make("/Library/Caches/a", 'f', 0644);
  make("/Library/Caches/b", 'f', 0644);
  platform::log::CaptureSink capture;
  const fs::path a = tempRoot().path("/Library/Caches/a"), b = tempRoot().path("/Library/Caches/b");
  const bool secure = OVNFilePermissionsChecker::arePathsSecure({a, b});
  std::vector<std::string> expected;
  // Builds the prefixes from the root down: for a parent /r/Library/Caches they are /, /r,
  // /r/Library and /r/Library/Caches. The two files share them, yet the log must list them once.
  // The list is logged in sorted order, hence the sort before it is joined.
  for (const auto& part : a.parent_path()) {
    expected.push_back(expected.empty() ? part.string()
                                        : (fs::path(expected.back()) / part).string());
  }
  expected.push_back(a);
  expected.push_back(b);
  std::sort(expected.begin(), expected.end());
  std::string list;
  for (const auto& item : expected) list += (list.empty() ? "" : ", ") + item;
  bool found = false;
  for (const auto& line : capture.messages())
    if (line.find("] Check security of file items: [" + list + "]") != std::string::npos)
      found = true;
  EXPECT_TRUE(found) << list;
  if (root()) {
    EXPECT_TRUE(secure);
  }
}

TEST_F(FilePermissionsTest, SecuringTreesWithAndWithoutModes) {
  REQUIRE_ROOT();
  auto build = [&](const std::string& top) {
    make(top, 'd', 07777, kOtherUser, kOtherGroup);
    make(top + "/sub", 'd', 02775, kOtherUser, kOtherGroup);
    make(top + "/sub/tool", 'f', 04777, kOtherUser, kOtherGroup);
    make(top + "/file", 'f', 0666, kOtherUser, kOtherGroup);
  };
  build("/a");
  Error error("none", 0);
  ASSERT_TRUE(OVNFilePermissionsChecker::secureFolder(tempRoot().path("/a"), 0444, 0555, &error))
      << error.description();
  for (const char* item : {"/a", "/a/sub", "/a/sub/tool", "/a/file"}) {
    SCOPED_TRACE(item);
    struct stat info = lstatOf(tempRoot().path(item));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, kOtherGroup);  // the group is left as it is
    EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0555u : 0444u);
  }
  build("/b");
  // Without modes an item keeps its own bits except those that 0755 lacks. So 07777 and 02775
  // become 0755 and 0666 becomes 0644, which removes write access for group and others along with
  // the special bits.
  ASSERT_TRUE(OVNFilePermissionsChecker::secureFolder(tempRoot().path("/b")));
  EXPECT_EQ(lstatOf(tempRoot().path("/b")).st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(tempRoot().path("/b/sub")).st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(tempRoot().path("/b/sub/tool")).st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(tempRoot().path("/b/file")).st_mode & 07777, 0644u);
  EXPECT_TRUE(OVNFilePermissionsChecker::areDescendentsSecure({tempRoot().path("/b")}));

  // A top folder that is a link is refused, not followed.
  fs::path top = link("/c", tempRoot().path("/b").string());
  EXPECT_FALSE(OVNFilePermissionsChecker::secureFolder(top, &error));
}

// A link planted in a tree and pointing outside it: its target keeps owner and mode through
// securing, copying and a replacing copy.
TEST_F(FilePermissionsTest, PlantedLinksAreNeverFollowed) {
  REQUIRE_ROOT();
  secureKeyFolders();
  // The outside items start with a foreign owner and open modes, exactly what securing would
  // change, so a single step through a link shows up in untouched.
  const fs::path outsideFile = make("/outside/victim", 'f', 0666, kOtherUser, kOtherGroup);
  const fs::path outsideDir = make("/outside/dir", 'd', 0777, kOtherUser, kOtherGroup);
  const fs::path outsideInner = make("/outside/dir/inner", 'f', 0666, kOtherUser, kOtherGroup);
  make("/payload/App", 'd', 0777, kOtherUser);
  make("/payload/App/real", 'f', 0666, kOtherUser);
  link("/payload/App/to-file", outsideFile.string(), kOtherUser);
  link("/payload/App/to-dir", outsideDir.string(), kOtherUser);
  auto untouched = [&] {
    for (const fs::path& p : {outsideFile, outsideDir, outsideInner}) {
      SCOPED_TRACE(p);
      struct stat info = lstatOf(p);
      EXPECT_EQ(info.st_uid, kOtherUser);
      EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0777u : 0666u);
    }
  };
  Error error("none", 0);
  ASSERT_TRUE(
      OVNFilePermissionsChecker::secureFolder(tempRoot().path("/payload/App"), 0, 0, &error))
      << error.description();
  untouched();
  EXPECT_EQ(lstatOf(tempRoot().path("/payload/App/to-file")).st_uid, 0u);  // the link itself

  make("/Library/Application Support/Orvane", 'd', 0755);
  const std::string location = tempRoot().path("/Library/Application Support/Orvane/temp_1");
  // The order matters. The first round copies to a location that does not exist yet; the second
  // needs that copy to be there, so that something is replaced.
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    auto copies = OVNFilePermissionsChecker::copyFolders({tempRoot().path("/payload/App")},
                                                         location, replace, &error);
    ASSERT_TRUE(copies) << error.description();
    ASSERT_EQ(copies->size(), 1u);
    const fs::path copy = copies->front();
    EXPECT_TRUE(fs::is_symlink(copy / "to-file"));
    EXPECT_EQ(fs::read_symlink(copy / "to-dir"), outsideDir);
    EXPECT_EQ(lstatOf(copy / "real").st_mode & 07777, 0644u);
    untouched();
    if (!replace) {
      // A copy onto an existing copy fails: its destination exists.
      EXPECT_FALSE(OVNFilePermissionsChecker::copyFolders({tempRoot().path("/payload/App")},
                                                          location, false, &error));
    }
  }
  // Replacing removes the old copy, including its to-dir link. The file behind the link must
  // survive that removal.
  EXPECT_TRUE(fs::exists(outsideInner));
}

TEST_F(FilePermissionsTest, CopyCases) {
  REQUIRE_ROOT();
  secureKeyFolders();
  make("/src/one/App", 'd', 0755);
  make("/src/one/App/f", 'f', 0644);
  make("/src/two/App", 'd', 0755);
  Error error("none", 0);

  // The restricted list: nothing removed.
  make("/Library/keep", 'f', 0644);
  // The call asks to replace /Library itself, which would mean deleting it first. It must be
  // refused before that, and the keep file is the witness.
  EXPECT_FALSE(OVNFilePermissionsChecker::copyFolders(
      {tempRoot().path("/src/one/App")}, tempRoot().path("/Library").string(), true, &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(),
            "Error: Failure due to request to remove directory on the restricted list. Path: " +
                tempRoot().path("/Library").string());
  EXPECT_TRUE(fs::exists(tempRoot().path("/Library/keep")));

  // A destination under a folder that others may write to: nothing created.
  make("/open", 'd', 0777);
  // Neither dest nor deeper exists, so the check has to look at the nearest folder that does,
  // /open with mode 0777, and it has to do so before creating a folder.
  const fs::path unsafe = tempRoot().path("/open/dest/deeper");
  EXPECT_FALSE(OVNFilePermissionsChecker::copyFolders({tempRoot().path("/src/one/App")},
                                                      unsafe.string(), false, &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_TRUE(error.localizedDescription().starts_with(
      "Error: supplied secure destination is not secure. path: " + unsafe.string()));
  EXPECT_FALSE(fs::exists(tempRoot().path("/open/dest")));

  EXPECT_FALSE(OVNFilePermissionsChecker::copyFolders({}, std::nullopt, false, &error));
  EXPECT_EQ(error.localizedDescription(), "Error: programming error. Nil passed as SecureLocation");

  // Two folders with the same last component: the second fails, the first copy stays.
  const std::string location = tempRoot().path("/Library/Application Support/Orvane/temp_2");
  // A copy is named after the last component, so both folders are meant for temp_2/App. The
  // replace flag does not clear the location between the two: the first copy keeps its file f and
  // the second folder fails. The Orvane folder above the location did not exist before and is
  // created by the call, owned by root with 0755.
  EXPECT_FALSE(OVNFilePermissionsChecker::copyFolders(
      {tempRoot().path("/src/one/App"), tempRoot().path("/src/two/App")}, location, true, &error));
  EXPECT_EQ(error.code(), 516);
  EXPECT_TRUE(fs::exists(fs::path(location) / "App" / "f"));
  struct stat made = lstatOf(tempRoot().path("/Library/Application Support/Orvane"));
  EXPECT_EQ(made.st_uid, 0u);
  EXPECT_EQ(made.st_mode & 07777, 0755u);
}

TEST_F(FilePermissionsTest, SecureFoldersByCopyMode) {
  REQUIRE_ROOT();
  secureKeyFolders();
  const std::string insecure = make("/Users/me/App", 'd', 0777, kOtherUser);
  make("/Library/Application Support/Orvane", 'd', 0755);
  const std::string location = tempRoot().path("/Library/Application Support/Orvane/temp_3");

  int calls = 0;
  std::optional<Paths> paths;
  std::optional<Error> error;
  auto block = [&](std::optional<Paths> p, std::optional<Error> e) {
    ++calls;
    paths = std::move(p);
    error = std::move(e);
  };
  OVNFilePermissionsChecker::secureFolders({insecure}, OVNSecureCopyNever, std::nullopt, false,
                                           block);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(paths);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 2);

  OVNFilePermissionsChecker::secureFolders({insecure}, OVNSecureCopyIfInsecure, location, true,
                                           block);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(paths, (Paths{location + "/App"}));
  EXPECT_FALSE(error);
  EXPECT_EQ(lstatOf(location + "/App").st_uid, 0u);

  // Secure folders are handed out as they are.
  OVNFilePermissionsChecker::secureFolders({location + "/App"}, OVNSecureCopyIfInsecure,
                                           std::nullopt, false, block);
  EXPECT_EQ(paths, (Paths{location + "/App"}));

  platform::log::CaptureSink capture;
  // Copying without a location is refused on the arguments: code 3, an error without user info,
  // and no log line of a security check, which shows that the folder was not examined first.
  OVNFilePermissionsChecker::secureFolders({insecure}, OVNSecureCopyAlways, std::nullopt, false,
                                           block);
  EXPECT_EQ(calls, 4);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3);
  EXPECT_TRUE(error->userInfo().empty());
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find("Check security of file items"), std::string::npos);
  }

  // With no folders the block is not called at all, so the count stays at 4. A caller must not
  // wait for it in that case.
  OVNFilePermissionsChecker::secureFolders({}, OVNSecureCopyAlways, location, false, block);
  EXPECT_EQ(calls, 4);
}

TEST_F(FilePermissionsTest, RootExecutablePermissions) {
  REQUIRE_ROOT();
  const fs::path mine = make("/tools/mine", 'f', 0644);
  // Adds execute permission for the owner only, 0644 to 0744. An item of another user gets root as
  // owner and, unlike with secureFolder, group 0 as well, while its 0755 stays.
  EXPECT_TRUE(OVNFilePermissionsChecker::enforceRootExecutablePermissions(mine.string()));
  EXPECT_EQ(lstatOf(mine).st_mode & 07777, 0744u);
  const fs::path theirs = make("/tools/theirs", 'f', 0755, kOtherUser, kOtherGroup);
  EXPECT_TRUE(OVNFilePermissionsChecker::enforceRootExecutablePermissions(theirs.string()));
  EXPECT_EQ(lstatOf(theirs).st_uid, 0u);
  EXPECT_EQ(lstatOf(theirs).st_gid, 0u);
  EXPECT_EQ(lstatOf(theirs).st_mode & 07777, 0755u);
  // Through a link: NO, and the target is left alone.
  const fs::path target = make("/tools/target", 'f', 0600, kOtherUser);
  const fs::path viaLink = link("/tools/link", target.string());
  EXPECT_FALSE(OVNFilePermissionsChecker::enforceRootExecutablePermissions(viaLink.string()));
  EXPECT_EQ(lstatOf(target).st_uid, kOtherUser);
  EXPECT_EQ(lstatOf(target).st_mode & 07777, 0600u);
  EXPECT_FALSE(OVNFilePermissionsChecker::enforceRootExecutablePermissions(std::nullopt));
  EXPECT_FALSE(
      OVNFilePermissionsChecker::enforceRootExecutablePermissions(tempRoot().path("/none")));
}

TEST_F(FilePermissionsTest, KeyFolderMessageAndThrottledNotification) {
  REQUIRE_ROOT();
  secureKeyFolders();
  ::chown(tempRoot().path("/Library/Application Support").c_str(), 0, 0);  // group not compared
  EXPECT_EQ(OVNFilePermissionsChecker::messageForInsecureFileSystemAndNotify(true), std::nullopt);
  EXPECT_TRUE(posted_.empty());

  ::chmod(tempRoot().path("/Library").c_str(), 0775);
  // The message names the folder by its product path, without the temporary root, and prints
  // owner, group and octal mode. Only /Library was changed, from 0755 to 0775, so the other key
  // folders do not appear.
  EXPECT_EQ(OVNFilePermissionsChecker::messageForInsecureFileSystemAndNotify(true),
            "Insecure ownership or permissions were detected on one or more system directories. "
            "See Orvane Knowledge Base Article #131749.\nThe current permissions for /Library "
            "are: 0:0 775. Required permissions: 0:0 755\n");
  // The first check of the process runs even five seconds after boot.
  EXPECT_EQ(posted_, Paths{kOVNFilePermissionsNotification});

  // The wait has to be longer than 10 seconds, not just equal. The first post was at 5, so 15 adds
  // nothing and 15.5 posts again. arePathsSecure goes through the same throttle as the message
  // method.
  clock_ = 15;  // exactly 10 seconds later: not again
  OVNFilePermissionsChecker::arePathsSecure({tempRoot().path("/Library")});
  EXPECT_EQ(posted_.size(), 1u);
  clock_ = 15.5;
  OVNFilePermissionsChecker::arePathsSecure({tempRoot().path("/Library")});
  EXPECT_EQ(posted_.size(), 2u);
}

TEST_F(FilePermissionsTest, SystemUmask) {
  // 18 is octal 022, the required value, and it is the answer here because no configuration file
  // has been written yet.
  EXPECT_EQ(OVNFilePermissionsChecker::systemUmask(), 18);
  EXPECT_EQ(OVNFilePermissionsChecker::messageForMisconfiguredSystemUmaskAndNotify(true),
            std::nullopt);
  // Takes the value as a whole plist element, so that its type can vary too. The integer 2 is used
  // and shown in octal as 02; the string 2 is ignored, which gives the default 18 and no message.
  auto write = [&](const std::string& value) {
    tempRoot().writeFile(kOVNLaunchdSystemConfigurationPath,
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Umask</key>" +
                             value + "</dict></plist>");
  };
  write("<integer>2</integer>");
  EXPECT_EQ(OVNFilePermissionsChecker::systemUmask(), 2);
  EXPECT_EQ(OVNFilePermissionsChecker::messageForMisconfiguredSystemUmaskAndNotify(false),
            "An incorrect system umask setting was detected. See Orvane Knowledge Base Article "
            "#133798.\nThe current system umask is set to 02. The required system umask value is "
            "022\n");
  write("<string>2</string>");
  EXPECT_EQ(OVNFilePermissionsChecker::systemUmask(), 18);
  EXPECT_EQ(OVNFilePermissionsChecker::messageForMisconfiguredSystemUmaskAndNotify(false),
            std::nullopt);
  write("<integer>18</integer>");
  EXPECT_EQ(OVNFilePermissionsChecker::messageForMisconfiguredSystemUmaskAndNotify(false),
            std::nullopt);
}

TEST_F(FilePermissionsTest, PayloadPathsAndCommonParents) {
  // The folder /usr/local/bin is restricted but a tool in it is not. Under Orvane an item in
  // temp_12 is restricted, while x directly below Orvane is not. The last path is judged in its
  // resolved form, /Library/Orvane/x.
  const std::vector<std::pair<const char*, bool>> payloads = {
      {"/usr/local/bin/tool", false},
      {"/usr/local/bin", true},
      {"/System/Library/Extensions/x", true},
      {"/Library/Application Support/Orvane/temp_12/x", true},
      {"/Library/Application Support/Orvane/x", false},
      {"/Library", true},
      {"/Library/./Caches/../Orvane/x", false},
  };
  for (const auto& [path, restricted] : payloads) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OVNFilePermissionsChecker::isPayloadRestrictedPath(platform::sys::path(path)),
              restricted);
  }
  // A path under no location from the table counts as restricted, so an unknown place is not
  // treated as free to use.
  EXPECT_TRUE(OVNFilePermissionsChecker::isPayloadRestrictedPath("/somewhere/else/entirely"));

  EXPECT_TRUE(OVNFilePermissionsChecker::doPathsHaveCommonParent({"/a/b", "/a/c"}));
  EXPECT_FALSE(OVNFilePermissionsChecker::doPathsHaveCommonParent({"/a/b", "/c/d"}));
  EXPECT_TRUE(OVNFilePermissionsChecker::doPathsHaveCommonParent({}));
  EXPECT_TRUE(OVNFilePermissionsChecker::doPathsHaveCommonParent({"/x"}));

  // The sticky exception holds for the folder type: the same 01777 fails for a regular file.
  EXPECT_TRUE(isFileItemModifiableByOwnerOnly(01777, "NSFileTypeDirectory"));
  EXPECT_FALSE(isFileItemModifiableByOwnerOnly(01777, "NSFileTypeRegular"));
  EXPECT_FALSE(isFileItemModifiableByOwnerOnly(0600, "NSFileTypeSocket"));
  EXPECT_EQ(secureAttributesFor(07777)["NSFilePosixPermissions"].integerValue(), 0755);
}

TEST(FilePermissionsErrorTest, AnnotationBuildsTheCallHistory) {
  Error plain("d", 7);
  EXPECT_TRUE(OVNFilePermissionsChecker::annotatedError(plain, "a.cpp", 1).userInfo().empty());
  Error described("d", 7, {{"NSLocalizedDescription", "x"}});
  // An annotation puts its place in front, so the history reads from the newest to the oldest:
  // a.cpp:1 becomes b.cpp:22 | a.cpp:1. The code 7 is kept.
  Error once = OVNFilePermissionsChecker::annotatedError(described, "a.cpp", 1);
  Error twice = OVNFilePermissionsChecker::annotatedError(once, "b.cpp", 22);
  EXPECT_EQ(twice.userInfo().find(kOVNCallHistoryKey)->stringValue(), "b.cpp:22 | a.cpp:1");
  EXPECT_EQ(twice.code(), 7);
  Error out("none", 0);
  EXPECT_TRUE(OVNFilePermissionsChecker::setupAnnotatedErrorRef(&out, "c.cpp", 3, std::nullopt));
  EXPECT_EQ(out.localizedDescription(),
            "Invalid arguments: *errorReference == nil and nil errorObject passed to "
            "setupAnnotatedErrorRef");
  platform::log::CaptureSink capture;
  // With a null reference there is no error to fill in, so the annotated text goes to the log,
  // with the new place at the end of the last line.
  OVNFilePermissionsChecker::setupAnnotatedErrorRef(nullptr, "c.cpp", 4, described);
  EXPECT_TRUE(capture.messages().back().ends_with("| c.cpp:4")) << capture.messages().back();
}

}  // namespace
