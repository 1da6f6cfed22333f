/*
 * Classifies paths by folder, creates folders, copies files, expands home and wildcard patterns,
 * compares attributes and watches open descriptors. Failed file calls become Cocoa-domain errors
 * through readError and writeError, which choose the code from errno, so errno has to be taken
 * before another call can change it. Folder creation and copying both change owner and mode
 * through applyAttributes, on a descriptor that is already open. Wildcard matching first expands
 * the path for all users, then filters sorted folder listings.
 */
#include "foundation/NSFileManager+Orvane.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/NSString+Orvane.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Files.h"
#include "platform/sys/Accounts.h"
#include "platform/sys/Paths.h"
#include "platform/sys/SystemInfo.h"

namespace NSFileManager {
namespace {

namespace files = platform::foundation::files;

using platform::foundation::FileDescriptor;
using platform::foundation::NSCocoaErrorDomain;

// Codes of NSCocoaErrorDomain for file operations beyond those of the core layer.
constexpr std::int64_t kFileReadNoPermissionError = 257;
constexpr std::int64_t kFileWriteNoPermissionError = 513;
constexpr std::int64_t kFileWriteFileExistsError = 516;
constexpr std::int64_t kFileWriteOutOfSpaceError = 640;
constexpr std::int64_t kFileWriteVolumeReadOnlyError = 642;

// The POSIX error stays attached as the underlying error, so the exact errno survives the mapping
// to a coarser code.
Error fileError(std::int64_t code, int errnum, const std::string& path) {
  return Error(NSCocoaErrorDomain, code,
               {{platform::foundation::NSFilePathErrorKey, path},
                {platform::foundation::NSUnderlyingErrorKey,
                 std::make_shared<Error>(Error::posix(errnum))}});
}

// A missing file gets a different code here than in writeError, which is why the wildcard search
// tests for both codes.
Error readError(int errnum, const std::string& path) {
  switch (errnum) {
    case ENOENT:
      return fileError(platform::foundation::NSFileReadNoSuchFileError, errnum, path);
    case EACCES:
    case EPERM:
      return fileError(kFileReadNoPermissionError, errnum, path);
    default:
      return fileError(platform::foundation::NSFileReadUnknownError, errnum, path);
  }
}

Error writeError(int errnum, const std::string& path) {
  switch (errnum) {
    case ENOENT:
      return fileError(platform::foundation::NSFileNoSuchFileError, errnum, path);
    case EACCES:
    case EPERM:
      return fileError(kFileWriteNoPermissionError, errnum, path);
    // ENOTDIR joins EEXIST because it too means that something other than a folder stands where a
    // folder is needed.
    case EEXIST:
    case ENOTDIR:
      return fileError(kFileWriteFileExistsError, errnum, path);
    case ENOSPC:
    case EDQUOT:
      return fileError(kFileWriteOutOfSpaceError, errnum, path);
    case EROFS:
      return fileError(kFileWriteVolumeReadOnlyError, errnum, path);
    default:
      return fileError(platform::foundation::NSFileWriteUnknownError, errnum, path);
  }
}

// Empty items are kept: "a,,b" gives "a", "" and "b", and an empty list gives one empty item.
// Callers have to skip them.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    // For the last item comma is npos, and npos - start is at least the length left, so substr
    // takes the rest.
    items.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

// A product folder under the root prefix, with its trailing separator.
std::string hostPrefix(std::string_view folder) {
  // The closing separator keeps a folder "/a/b" from matching "/a/bc".
  std::string prefix = platform::sys::path(folder);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

// Ignores case. The folder's own path without a trailing slash does not match, because the prefix
// is one character longer.
bool hasHostPrefix(std::string_view path, std::string_view folder) {
  return NSString::hasPrefixCaseInsensitiveSearch(path, hostPrefix(folder));
}

std::optional<std::vector<std::string>> listDirectory(const std::string& path, Error* error) {
  auto names = files::folderEntries(path);
  if (!names) {
    setError(error, readError(errno, path));
    return std::nullopt;
  }
  // Sorted by bytes, so that results do not depend on the order in which the file system returns
  // entries.
  std::sort(names->begin(), names->end());
  return names;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// Owner, group and modes on an open item, so that nothing swapped in at its path is changed.
bool applyAttributes(int fd, const Value::Dictionary& attributes, const std::string& path,
                     Error* error) {
  const Value* owner = attributes.find(NSFileOwnerAccountID);
  const Value* group = attributes.find(NSFileGroupOwnerAccountID);
  const Value* modes = attributes.find(NSFilePosixPermissions);
  // A missing, non-integer or negative id becomes all ones, the value POSIX chown calls take as
  // "leave unchanged". This lets the owner be set without the group, or the group without the
  // owner.
  const auto id = [](const Value* v) {
    const auto n = v ? v->asInt64() : std::nullopt;
    return n && *n >= 0 ? static_cast<std::uint32_t>(*n) : static_cast<std::uint32_t>(-1);
  };
  if ((id(owner) != static_cast<std::uint32_t>(-1) ||
       id(group) != static_cast<std::uint32_t>(-1)) &&
      !files::setDescriptorOwner(fd, id(owner), id(group))) {
    setError(error, writeError(errno, path));
    return false;
  }
  // The mode comes after the owner because a change of owner can clear the set-user-ID and
  // set-group-ID bits. The mask keeps those, the sticky bit and the permissions, and drops any
  // file type bits.
  if (const auto mode = modes ? modes->asInt64() : std::nullopt) {
    if (!files::setDescriptorMode(fd, static_cast<mode_t>(*mode & 07777))) {
      setError(error, writeError(errno, path));
      return false;
    }
  }
  return true;
}

std::optional<std::string> userName(uid_t uid) {
  const auto account = platform::sys::userForUid(uid);
  if (!account) return std::nullopt;
  return account->name;
}

std::optional<std::string> groupName(gid_t gid) {
  const auto account = platform::sys::groupForGid(gid);
  if (!account) return std::nullopt;
  return account->name;
}

std::optional<Value::Dictionary> attributesOfItem(const std::string& path, Error* error) {
  struct stat st {};
  if (!files::itemStatus(path, &st)) {
    setError(error, readError(errno, path));
    return std::nullopt;
  }
  const char* type = NSFileTypeUnknown;
  // Types without a case of their own, such as FIFOs, stay NSFileTypeUnknown.
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      type = NSFileTypeDirectory;
      break;
    case S_IFREG:
      type = NSFileTypeRegular;
      break;
    case S_IFLNK:
      type = NSFileTypeSymbolicLink;
      break;
    case S_IFSOCK:
      type = NSFileTypeSocket;
      break;
    case S_IFCHR:
      type = NSFileTypeCharacterSpecial;
      break;
    case S_IFBLK:
      type = NSFileTypeBlockSpecial;
      break;
    default:
      break;
  }
  // The modification time is joined into one double. Near 1.7e9 seconds its steps are about 0.24
  // microseconds, so the last nanosecond digits are rounded away.
  Value::Dictionary attributes{
      {NSFileType, type},
      {NSFileSize, static_cast<std::uint64_t>(st.st_size)},
      {NSFilePosixPermissions, static_cast<std::int64_t>(st.st_mode & 07777)},
      {NSFileOwnerAccountID, static_cast<std::uint64_t>(st.st_uid)},
      {NSFileGroupOwnerAccountID, static_cast<std::uint64_t>(st.st_gid)},
      {NSFileReferenceCount, static_cast<std::uint64_t>(st.st_nlink)},
      {NSFileSystemNumber, static_cast<std::uint64_t>(st.st_dev)},
      {NSFileSystemFileNumber, static_cast<std::uint64_t>(st.st_ino)},
      {NSFileModificationDate,
       platform::foundation::Date::dateWithTimeIntervalSince1970(
           static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9)},
  };
  // An id without an account just leaves its name key out; the call still succeeds.
  if (auto name = userName(st.st_uid)) attributes.set(NSFileOwnerAccountName, *name);
  if (auto name = groupName(st.st_gid)) attributes.set(NSFileGroupOwnerAccountName, *name);
  return attributes;
}

}  // namespace

// Whole paths are compared with case, prefixes without. Empty list items are skipped so that an
// empty list matches nothing.
bool isSystemApplicationPath(std::string_view path) {
  for (const auto& exact : splitList(kSystemApplicationPaths)) {
    if (!exact.empty() && path == platform::sys::path(exact)) return true;
  }
  for (const auto& prefix : splitList(kSystemApplicationPathPrefixes)) {
    if (!prefix.empty() && hasHostPrefix(path, prefix)) return true;
  }
  return false;
}

bool isZelPath(std::string_view path) { return hasHostPrefix(path, kZelPathPrefix); }
bool isEncryptionPath(std::string_view path) { return hasHostPrefix(path, kEncryptionPathPrefix); }
bool isOSQueryPath(std::string_view path) { return hasHostPrefix(path, kOSQueryPathPrefix); }
bool isVRXPath(std::string_view path) { return hasHostPrefix(path, kVRXPathPrefix); }

// Built once on first use, including the admin group id, and never destroyed, so the reference
// stays valid even while the process shuts down.
const Value::Dictionary& rootAdminDirectoryAttributes() {
  static const Value::Dictionary& attributes = *new Value::Dictionary{
      {NSFileOwnerAccountID, 0},
      {NSFileGroupOwnerAccountID, static_cast<std::int64_t>(platform::sys::adminGroupID())},
      {NSFilePosixPermissions, 0755},
  };
  return attributes;
}

// Same lifetime as the directory attributes; the mode differs by having no execute bits.
const Value::Dictionary& rootAdminFileAttributes() {
  static const Value::Dictionary& attributes = *new Value::Dictionary{
      {NSFileOwnerAccountID, 0},
      {NSFileGroupOwnerAccountID, static_cast<std::int64_t>(platform::sys::adminGroupID())},
      {NSFilePosixPermissions, 0644},
  };
  return attributes;
}

// Creates the path one component at a time from the top. Attributes go only to folders this call
// makes, and folders made before a failure stay in place.
bool createDeepDirectoryAtPath(const std::string& path,
                               const std::optional<Value::Dictionary>& attributes, Error* error) {
  if (path.empty()) {
    setError(error, writeError(ENOENT, path));
    return false;
  }
  // Skips the leading slash so that the root itself is never created.
  std::size_t position = path.front() == '/' ? 1 : 0;
  while (position <= path.size()) {
    std::size_t next = path.find('/', position);
    if (next == std::string::npos) next = path.size();
    const std::string folder = path.substr(0, next);
    position = next + 1;
    // Repeated and trailing slashes end here: "/a//b/" creates "/a" and then "/a//b", and "/"
    // alone creates nothing and succeeds.
    if (next == 0 || path[next - 1] == '/') continue;  // empty component

    if (!files::makeFolder(folder, 0777)) {
      // Saved at once, since the status call below may overwrite errno.
      const int failure = errno;
      struct stat st {};
      // An existing folder, or a link that leads to one, is accepted and keeps its owner and mode.
      // Anything else in the way is reported with the original errno.
      if (failure == EEXIST && files::followedStatus(folder, &st) && S_ISDIR(st.st_mode)) continue;
      setError(error, writeError(failure, folder));
      return false;
    }
    if (!attributes || attributes->empty()) continue;
    const files::Folder fd = files::Folder::open(folder);
    if (!fd) {
      setError(error, writeError(errno, folder));
      return false;
    }
    if (!applyAttributes(fd.descriptor(), *attributes, folder, error)) return false;
  }
  return true;
}

// Replaces the contents first, then brings over mode, owner and times. A failure in the later
// steps returns false with the new contents already in place.
bool copyAndOverwriteItemAtPath(const std::optional<std::string>& source,
                                const std::optional<std::string>& destination, Error* error) {
  // Blank paths give false without setting an error, so callers cannot count on one being filled
  // in.
  if (NSString::isNilOrWhiteSpace(source) || NSString::isNilOrWhiteSpace(destination)) return false;
  const auto data = platform::foundation::readDataFromFile(*source, error);
  if (!data) return false;
  if (!platform::foundation::writeDataAtomically(*data, *destination, error)) return false;

  struct stat st {};
  if (!files::followedStatus(*source, &st)) {
    setError(error, readError(errno, *source));
    return false;
  }
  // Read access is enough, because changing mode, owner and times depends on owning the file and
  // not on write access. O_NOFOLLOW makes the open fail if the destination is a link, so the
  // attributes never land on its target.
  FileDescriptor fd = files::openFile(*destination, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    setError(error, writeError(errno, *destination));
    return false;
  }
  struct stat current {};
  files::descriptorStatus(fd.get(), &current);
  Value::Dictionary wanted{{NSFilePosixPermissions, static_cast<std::int64_t>(st.st_mode & 07777)}};
  // Only a change of owner needs the right to make it.
  if (current.st_uid != st.st_uid || current.st_gid != st.st_gid) {
    wanted.set(NSFileOwnerAccountID, static_cast<std::int64_t>(st.st_uid));
    wanted.set(NSFileGroupOwnerAccountID, static_cast<std::int64_t>(st.st_gid));
  }
  if (!applyAttributes(fd.get(), wanted, *destination, error)) return false;
  // Access time first, modification time second, the order the POSIX time calls expect. They are
  // set after the write, which would otherwise leave its own modification time.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (!files::setDescriptorTimes(fd.get(), times)) {
    setError(error, writeError(errno, *destination));
    return false;
  }
  return true;
}

// A blank path gives an empty list and a path without "~/" gives itself. Only the "~/" form reads
// the disk, so only it can fail.
std::optional<std::vector<std::string>> expandPathForAllUsers(
    const std::optional<std::string>& path, Error* error) {
  if (NSString::isNilOrWhiteSpace(path)) return std::vector<std::string>{};
  if (!path->starts_with("~/")) return std::vector<std::string>{*path};
  const std::string users = platform::sys::path("/Users");
  const auto entries = listDirectory(users, error);
  if (!entries) return std::nullopt;
  std::vector<std::string> paths;
  // With entries "a" and "b", "~/x" becomes "a/x" and "b/x" under the users folder. Each entry
  // yields a path, whether or not that path exists.
  for (const auto& entry : *entries)
    paths.push_back(joinPath(joinPath(users, entry), path->substr(2)));
  return paths;
}

// The star works in the last component only; one in a folder name is taken literally. Each result
// is an entry found in a listing, so it existed when the folder was read.
std::optional<std::vector<std::string>> matchesForWildCardedPath(const std::string& path,
                                                                 Error* error) {
  const auto expanded = expandPathForAllUsers(path, error);
  if (!expanded) return std::nullopt;
  std::vector<std::string> matches;
  // Taken by value because trailing slashes are trimmed from it; a lone "/" is kept.
  for (std::string candidate : *expanded) {
    while (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
    // "/a/b*" splits into folder "/a" and name "b*"; "/b*" keeps "/" as its folder.
    const auto slash = candidate.rfind('/');
    const std::string folder = slash == std::string::npos ? ""
                               : slash == 0               ? "/"
                                                          : candidate.substr(0, slash);
    const std::string name = slash == std::string::npos ? candidate : candidate.substr(slash + 1);

    // Collected apart from the caller's error, so that a folder skipped below leaves no error
    // behind.
    Error listingError("", 0);
    const auto entries = listDirectory(folder, &listingError);
    if (!entries) {
      // After expansion for all users, some homes may well lack the folder, so a missing one only
      // drops that candidate. Any other failure ends the search and discards the matches found so
      // far.
      if (listingError.domain() == NSCocoaErrorDomain &&
          (listingError.code() == platform::foundation::NSFileNoSuchFileError ||
           listingError.code() == platform::foundation::NSFileReadNoSuchFileError)) {
        continue;
      }
      setError(error, listingError);
      return std::nullopt;
    }

    const auto star = name.find('*');
    if (star == std::string::npos) {
      // Without a star the name has to equal an entry exactly, case included, whereas the wildcard
      // branch ignores case.
      if (std::find(entries->begin(), entries->end(), name) != entries->end())
        matches.push_back(candidate);
      continue;
    }
    // Only the first star is a wildcard: "a*b*c" gives prefix "a" and suffix "b*c", whose star is
    // matched literally. A bare "*" leaves both empty and takes each entry.
    const std::string prefix = name.substr(0, star);
    const std::string suffix = name.substr(star + 1);
    for (const auto& entry : *entries) {
      // The prefix and the suffix may not share characters of the entry: "a*a" needs two.
      const bool matched =
          entry.size() >= prefix.size() + suffix.size() &&
          (prefix.empty() || NSString::hasPrefixCaseInsensitiveSearch(entry, prefix)) &&
          (suffix.empty() || NSString::hasSuffixCaseInsensitiveSearch(entry, suffix));
      if (matched) matches.push_back(joinPath(folder, entry));
    }
  }
  return matches;
}

// False has two meanings: with an error set, the item could not be read or nothing was expected;
// without one, an attribute differs or is absent. Attributes the caller does not list are ignored.
bool verifyAttribute(const Value::Dictionary& expected, const std::string& path, Error* error) {
  const auto actual = attributesOfItem(path, error);
  if (!actual) return false;
  // Refused because the loop below would accept an empty set without comparing anything.
  if (expected.empty()) {
    setError(error, Error(kOVNFileManagerErrorDomain, kOVNFileManagerInvalidArgumentError,
                          {{platform::foundation::NSLocalizedDescriptionKey,
                            "NSFileManager+Extension: Invalid attributes are given. Attribute: " +
                                Value(expected).description()}}));
    return false;
  }
  for (const auto& [key, value] : expected) {
    const Value* have = actual->find(key);
    if (!have || !(*have == value)) return false;
  }
  return true;
}

// The caller has to keep the returned source, since the handler holds only a weak reference to it.
std::shared_ptr<platform::dispatch::Source> monitorOpenFile(
    int fileDescriptor, std::uint64_t mask,
    std::function<void(std::uint64_t events, std::optional<Error> error)> block) {
  std::shared_ptr<platform::dispatch::Source> source;
  try {
    source = platform::dispatch::Source::vnode(fileDescriptor, mask,
                                               platform::dispatch::Queue::global());
  } catch (const std::exception&) {
    // The block runs here on the caller's thread, before the function returns null, with no events
    // and EINVAL.
    if (block) block(0, Error::posix(EINVAL));
    return nullptr;
  }
  // The source keeps its handler, so a strong capture would form a cycle and the source would
  // never be released.
  std::weak_ptr<platform::dispatch::Source> weak = source;
  source->setEventHandler([weak, mask, block = std::move(block)] {
    auto self = weak.lock();
    if (!self || !block) return;
    const std::uint64_t events = self->data();
    // One bit outside the mask drops the whole report: with mask 0x1, events 0x3 are not
    // delivered.
    if ((events & ~mask) != 0) return;
    block(events, std::nullopt);
  });
  // Started only once the handler is in place, so that no event can arrive without one.
  source->resume();
  return source;
}

}  // namespace NSFileManager
