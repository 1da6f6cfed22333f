/*
 * Checks the NSFileManager helpers for product path tests, folder creation, copying, path
 * expansion, attribute checks and file monitoring, using real files below a temporary root. Tests
 * create files through tempRoot() and pass the helpers the matching host paths, so a Mac layout
 * such as /Library or /Users can be built for one test. Many helpers report failure through their
 * return value and an optional Error, and several tests pin down when that Error is written and
 * when it is left alone. The monitoring tests differ in that results arrive through a callback.
 */
#include "foundation/NSFileManager+Orvane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/foundation/FileDescriptor.h"
#include "platform/sys/SystemInfo.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Error;
using platform::foundation::Value;
namespace fm = NSFileManager;

class FileManager : public platform::testing::TempRootTest {
 protected:
  // Turns a path of the Mac layout into the real path below the temporary root, which is the form
  // most helpers are given here.
  std::string host(std::string_view path) { return tempRoot().path(path).string(); }
};

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. If stat
// fails, the zeroed struct makes the result 0, after the failure has been recorded with the path.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(FileManager, SystemAndProductPathsUnderTheRoot) {
  // Folder prefixes match without regard to case, while the full path of mDNSResponder must match
  // exactly. A product folder counts only with its trailing separator, so the folder itself is not
  // a match but anything in it is. The root must come first: the plain /System/Library/x is
  // refused.
  struct Case {
    std::string path;
    bool system, zel, encryption;
  } cases[] = {
      {host("/System/Library/CoreServices/x"), true, false, false},
      {host("/system/library/x"), true, false, false},
      {host("/usr/sbin/mDNSResponder"), true, false, false},
      {host("/usr/sbin/mdnsresponder"), false, false, false},
      {host("/library/orvane anti-virus/engine"), false, true, false},
      {host("/Library/Orvane Anti-Virus"), false, false, false},  // no trailing separator
      {host("/Library/Orvane Encryption/x"), false, false, true},
      {"/System/Library/x", false, false, false},  // outside the root
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fm::isSystemApplicationPath(c.path), c.system) << c.path;
    EXPECT_EQ(fm::isZelPath(c.path), c.zel) << c.path;
    EXPECT_EQ(fm::isEncryptionPath(c.path), c.encryption) << c.path;
  }
  EXPECT_TRUE(fm::isOSQueryPath(host("/Library/Orvane Live Query/osqueryd")));
  EXPECT_TRUE(fm::isVRXPath(host("/Library/Orvane Managed Detection and Response/a")));
}

TEST_F(FileManager, RootAdminAttributesUseTheAdminGroup) {
  // The group number comes from the system at run time, so the expected dictionary asks
  // adminGroupID() instead of naming a number.
  const auto& folder = fm::rootAdminDirectoryAttributes();
  EXPECT_EQ(folder,
            (Value::Dictionary{{fm::NSFileOwnerAccountID, 0},
                               {fm::NSFileGroupOwnerAccountID, platform::sys::adminGroupID()},
                               {fm::NSFilePosixPermissions, 0755}}));
  EXPECT_EQ(*fm::rootAdminFileAttributes().find(fm::NSFilePosixPermissions), Value(0644));
  // The addresses are compared: repeated calls return a reference to one shared dictionary, not a
  // new one each time.
  EXPECT_EQ(&fm::rootAdminFileAttributes(), &fm::rootAdminFileAttributes());
}

TEST_F(FileManager, DeepFoldersGetTheAttributesOnlyWhereTheyAreMade) {
  // The starting folder has mode 0700, different from the requested 0750, so any change to an
  // ancestor that was already there would show. The levels a, b and c are new and take the
  // requested mode.
  const auto existing = tempRoot().makeDirectory("/Library/Existing", 0700).string();
  const auto deep = host("/Library/Existing/a/b/c");
  Error error("", 0);
  ASSERT_TRUE(fm::createDeepDirectoryAtPath(
      deep, Value::Dictionary{{fm::NSFilePosixPermissions, 0750}}, &error))
      << error.description();
  EXPECT_EQ(modeOf(existing), 0700u);
  EXPECT_EQ(modeOf(host("/Library/Existing/a")), 0750u);
  EXPECT_EQ(modeOf(deep), 0750u);
  EXPECT_TRUE(fm::createDeepDirectoryAtPath(deep, std::nullopt));  // exists: fine

  // A regular file stands where a parent folder is needed, so creation has to fail and fill in the
  // error.
  tempRoot().writeFile("/Library/file", "x");
  EXPECT_FALSE(fm::createDeepDirectoryAtPath(host("/Library/file/sub"), std::nullopt, &error));
  EXPECT_EQ(error.domain(), platform::foundation::NSCocoaErrorDomain);
  EXPECT_EQ(error.code(), 516);
}

TEST_F(FileManager, RootAdminOwnershipAndModes) {
  // Giving files to other owners needs root, so an ordinary run skips this test instead of
  // failing.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const auto folder = host("/Library/Orvane Anti-Virus/Data");
  ASSERT_TRUE(fm::createDeepDirectoryAtPath(folder, fm::rootAdminDirectoryAttributes()));
  // The same dictionary that created the folder is used to check it; the stat below confirms owner
  // and group without relying on verifyAttribute.
  EXPECT_TRUE(fm::verifyAttribute(fm::rootAdminDirectoryAttributes(), folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, platform::sys::adminGroupID());

  // Source and target differ in owner, group and mode (0:admin 0600 against 1:1 0644). The final
  // check passes only if all three came from the source and none survived from the overwritten
  // target.
  const auto source = tempRoot().writeFile("/tmp/source", "payload", 0600).string();
  ASSERT_EQ(::chown(source.c_str(), 0, platform::sys::adminGroupID()), 0);
  const auto target = tempRoot().writeFile("/tmp/target", "old", 0644).string();
  ASSERT_EQ(::chown(target.c_str(), 1, 1), 0);
  ASSERT_TRUE(fm::copyAndOverwriteItemAtPath(source, target));
  EXPECT_TRUE(fm::verifyAttribute({{fm::NSFileOwnerAccountID, 0},
                                   {fm::NSFileGroupOwnerAccountID, platform::sys::adminGroupID()},
                                   {fm::NSFilePosixPermissions, 0600}},
                                  target));
}

TEST_F(FileManager, CopyOverwritesWithTheSourceContentsAndModes) {
  const auto source = tempRoot().writeFile("/tmp/source", "new contents", 0640).string();
  const auto target = tempRoot().writeFile("/tmp/target", "old", 0600).string();
  ::utimensat(AT_FDCWD, source.c_str(), std::array<timespec, 2>{{{1000, 0}, {2000, 0}}}.data(), 0);
  Error error("", 0);
  ASSERT_TRUE(fm::copyAndOverwriteItemAtPath(source, target, &error)) << error.description();
  EXPECT_EQ(tempRoot().readFile("/tmp/target"), "new contents");
  EXPECT_EQ(modeOf(target), 0640u);
  // The second time given to utimensat above is the modification time, 2000 seconds after 1970. A
  // copy that did not carry it over would show the current time instead.
  EXPECT_TRUE(
      fm::verifyAttribute({{fm::NSFileModificationDate,
                            platform::foundation::Date::dateWithTimeIntervalSince1970(2000)}},
                          target));

  EXPECT_FALSE(fm::copyAndOverwriteItemAtPath(std::string("  "), target, &error));
  // With no source path the call returns false and leaves the error as it was. Callers must go by
  // the return value, since the error may still hold something older.
  Error untouched("untouched", 0);
  EXPECT_FALSE(fm::copyAndOverwriteItemAtPath(std::nullopt, target, &untouched));
  EXPECT_EQ(untouched.domain(), "untouched");
  EXPECT_FALSE(fm::copyAndOverwriteItemAtPath(host("/tmp/missing"), target, &error));
  EXPECT_EQ(error.code(), platform::foundation::NSFileReadNoSuchFileError);
}

TEST_F(FileManager, ExpandsPerUserPathsForEveryUser) {
  Error error("", 0);
  // A path starting with ~ needs the list of user folders, so a missing /Users is a failure and
  // not an empty result.
  EXPECT_FALSE(fm::expandPathForAllUsers(std::string("~/Library/Logs"), &error));  // no /Users yet
  EXPECT_EQ(error.code(), platform::foundation::NSFileReadNoSuchFileError);

  tempRoot().makeDirectory("/Users/alice");
  tempRoot().makeDirectory("/Users/Shared");
  // The rest of the path is appended to each folder under /Users, whether or not Library/Logs
  // exists there. The list is in byte order, which puts Shared before alice because capitals sort
  // first.
  const auto expanded = fm::expandPathForAllUsers(std::string("~/Library/Logs"));
  ASSERT_TRUE(expanded);
  EXPECT_EQ(*expanded, (std::vector<std::string>{host("/Users/Shared/Library/Logs"),
                                                 host("/Users/alice/Library/Logs")}));
  // A path without ~ comes back unchanged as the only entry; it is neither checked nor moved below
  // the root.
  EXPECT_EQ(*fm::expandPathForAllUsers(std::string("/tmp/x")), std::vector<std::string>{"/tmp/x"});
  // Blank and absent paths succeed with an empty list. The optional is set, which keeps them apart
  // from the failure above.
  EXPECT_TRUE(fm::expandPathForAllUsers(std::string("   "))->empty());
  EXPECT_TRUE(fm::expandPathForAllUsers(std::nullopt)->empty());
}

TEST_F(FileManager, WildcardsMatchTheLastComponent) {
  for (const char* name : {"A.LOG", "b.log", "App.plist", "a", "aa", "aba", "exact", ".hidden"}) {
    tempRoot().writeFile(std::string("/var/logs/") + name, "");
  }
  const auto folder = host("/var/logs");
  // Builds the full paths expected for the given names. The names must be listed in byte order,
  // the order in which matches are returned: .hidden, then capitals, then lower case.
  auto in = [&](std::initializer_list<const char*> names) {
    std::vector<std::string> paths;
    for (const char* n : names) paths.push_back(folder + "/" + n);
    return paths;
  };
  // With a star, the text before and after it is compared without regard to case, so *.log finds
  // A.LOG. Without a star the name must match exactly, so EXACT finds nothing. Unlike in a shell,
  // * also matches names that begin with a dot.
  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  } cases[] = {
      {"*.log", in({"A.LOG", "b.log"})},
      {"app*", in({"App.plist"})},
      {"a*a", in({"aa", "aba"})},  // a lone "a" is too short for both ends
      {"*", in({".hidden", "A.LOG", "App.plist", "a", "aa", "aba", "b.log", "exact"})},
      {"exact", in({"exact"})},
      {"EXACT", {}},
      {"b*.l*g", {}},  // a second star is an ordinary character
  };
  for (const auto& c : cases) {
    Error error("", 0);
    const auto matches = fm::matchesForWildCardedPath(folder + "/" + c.pattern, &error);
    // A pattern that matches nothing still returns a set optional holding an empty list; only a
    // failed listing returns none.
    ASSERT_TRUE(matches) << c.pattern << ": " << error.description();
    EXPECT_EQ(*matches, c.expected) << c.pattern;
  }
}

TEST_F(FileManager, WildcardFolderThatIsMissingAddsNothingButAnUnreadableOneFails) {
  EXPECT_TRUE(fm::matchesForWildCardedPath(host("/nowhere/*.log"))->empty());

  tempRoot().makeDirectory("/Users/alice/Library/Logs");
  tempRoot().writeFile("/Users/alice/Library/Logs/x.log", "");
  // Both expansions work together: ~ is replaced by each user folder first, then the star is
  // matched inside each resulting Logs folder.
  EXPECT_EQ(*fm::matchesForWildCardedPath("~/Library/Logs/*.LOG"),
            std::vector<std::string>{host("/Users/alice/Library/Logs/x.log")});

  // A "folder" that is a file cannot be listed: the whole operation fails.
  const auto plain = tempRoot().writeFile("/var/plain", "").string();
  Error error("", 0);
  EXPECT_FALSE(fm::matchesForWildCardedPath(plain + "/*", &error));
  EXPECT_EQ(error.code(), platform::foundation::NSFileReadUnknownError);
}

TEST_F(FileManager, VerifiesAttributes) {
  const auto file = tempRoot().writeFile("/tmp/f", "1234", 0640).string();
  // All given attributes must hold at once; the size is the four bytes written above.
  EXPECT_TRUE(fm::verifyAttribute({{fm::NSFilePosixPermissions, 0640}, {fm::NSFileSize, 4}}, file));
  EXPECT_TRUE(fm::verifyAttribute(
      {{fm::NSFileType, fm::NSFileTypeRegular}, {fm::NSFileOwnerAccountID, ::geteuid()}}, file));

  // A value that differs, or an attribute name the file does not have, is an ordinary "no" and
  // leaves the error alone. The error is written only when the question itself cannot be answered,
  // as in the two cases further down.
  Error error("untouched", 0);
  EXPECT_FALSE(fm::verifyAttribute({{fm::NSFilePosixPermissions, 0644}}, file, &error));
  EXPECT_EQ(error.domain(), "untouched");
  EXPECT_FALSE(fm::verifyAttribute({{"NoSuchAttribute", 1}}, file, &error));
  EXPECT_EQ(error.domain(), "untouched");

  // An empty dictionary is rejected instead of counting as a match of nothing, and has its own
  // error domain.
  EXPECT_FALSE(fm::verifyAttribute({}, file, &error));
  EXPECT_EQ(error.domain(), fm::kOVNFileManagerErrorDomain);
  EXPECT_EQ(error.code(), 1);
  // rfind with position 0 finds the text only at the very start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(error.localizedDescription().rfind(
                "NSFileManager+Extension: Invalid attributes are given. Attribute: ", 0),
            0u);

  EXPECT_FALSE(fm::verifyAttribute({{fm::NSFileSize, 4}}, host("/tmp/missing"), &error));
  EXPECT_EQ(error.code(), platform::foundation::NSFileReadNoSuchFileError);
}

TEST_F(FileManager, MonitorsAnOpenFileUntilCancelled) {
  const auto path = tempRoot().writeFile("/tmp/watched", "").string();
  platform::foundation::FileDescriptor fd(::open(path.c_str(), O_RDONLY));
  // The handler uses first and delivered by reference, so both are declared before source and
  // outlive that handle.
  std::promise<std::uint64_t> first;
  std::atomic<bool> delivered{false};
  auto source = fm::monitorOpenFile(fd.get(), platform::dispatch::DISPATCH_VNODE_WRITE,
                                    [&](std::uint64_t events, std::optional<Error> error) {
                                      EXPECT_FALSE(error);
                                      // One write may lead to more than one event, and a second
                                      // set_value on a promise would throw. The exchange lets only
                                      // the first delivery through.
                                      if (!delivered.exchange(true)) first.set_value(events);
                                    });
  ASSERT_TRUE(source);
  {
    // The write goes through a second descriptor, because the watched one is open for reading
    // only.
    platform::foundation::FileDescriptor writer(::open(path.c_str(), O_WRONLY | O_APPEND));
    ASSERT_EQ(::write(writer.get(), "x", 1), 1);
  }
  auto events = first.get_future();
  // The time limit turns an event that never comes into a failed test instead of a hang.
  ASSERT_EQ(events.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(events.get(), platform::dispatch::DISPATCH_VNODE_WRITE);
  source->cancel();
}

TEST_F(FileManager, MonitorThatCannotStartReportsInvalidArgumentOnce) {
  // A plain int is enough here because the handler is expected to run before monitorOpenFile
  // returns; the checks follow without any waiting.
  int calls = 0;
  std::optional<Error> reported;
  auto source = fm::monitorOpenFile(-1, platform::dispatch::DISPATCH_VNODE_WRITE,
                                    [&](std::uint64_t events, std::optional<Error> error) {
                                      ++calls;
                                      EXPECT_EQ(events, 0u);
                                      reported = error;
                                    });
  EXPECT_FALSE(source);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->domain(), platform::foundation::NSPOSIXErrorDomain);
  // 22 is EINVAL, carried as a POSIX error beside a null source.
  EXPECT_EQ(reported->code(), 22);
}

}  // namespace
