/*
 * Decides whether files and folders are owned by root and closed to other writers, and makes
 * root-owned copies of the ones that are not. secureFolders drives this: it checks each path with
 * all its parents and everything below it, and only a verdict of "insecure" leads to a copy, which
 * is then tightened by a descriptor-based walk. Failures go through one macro that adds the source
 * position to the error, so an error carries its trail upwards, or is logged when the caller gave
 * no place for it. The remaining functions report on key system folders and the launchd umask,
 * classify payload paths and repair the mode of an executable. The state shared between calls is
 * the throttle's time and flag and the two test overrides, the latter guarded by a mutex.
 */
#include "Shared/OVNFilePermissionsChecker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "foundation/NSDictionary+Orvane.h"
#include "foundation/NSFileManager+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "ipc/OVNDistributedNotification.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/PropertyList.h"
#include "platform/sys/Paths.h"

namespace {

namespace fs = std::filesystem;
namespace files = platform::foundation::files;
using platform::foundation::Error;
using platform::foundation::FileDescriptor;
using platform::foundation::NSCocoaErrorDomain;
using platform::foundation::Value;
using Dictionary = Value::Dictionary;
using Paths = OVNFilePermissionsChecker::Paths;

#define SOURCE_FILE orvane_diagnostics_srcbasename(__FILE__)
// Both macros expand where FAIL_WITH is used, so the call history names the line that failed and
// not a line of the reporting function.
#define SOURCE_LINE static_cast<std::int32_t>(__LINE__)

// Reports a failure through the one exit and answers `answer`.
#define FAIL_WITH(errorRef, err, answer)                                                        \
  do {                                                                                          \
    OVNFilePermissionsChecker::setupAnnotatedErrorRef(errorRef, SOURCE_FILE, SOURCE_LINE, err); \
    return answer;                                                                              \
  } while (0)

// Shortest gap between two scans of the key folders. The comparison is inclusive: a call exactly
// 10.0 seconds after the last scan is still skipped.
constexpr double kThrottleSeconds = 10.0;

// Keeps the errno as the underlying POSIX error, so the cause survives even where several errno
// values share one Cocoa code.
Error fileError(std::int64_t code, int errnum, const std::string& path) {
  return Error(NSCocoaErrorDomain, code,
               {{platform::foundation::NSFilePathErrorKey, path},
                {platform::foundation::NSUnderlyingErrorKey,
                 std::make_shared<Error>(Error::posix(errnum))}});
}

Error readError(int errnum, const std::string& path) {
  return fileError(errnum == ENOENT ? platform::foundation::NSFileReadNoSuchFileError
                                    : platform::foundation::NSFileReadUnknownError,
                   errnum, path);
}

// EACCES and EPERM are folded into one code. The errno stays in the underlying error for callers
// that must tell them apart.
Error writeError(int errnum, const std::string& path) {
  switch (errnum) {
    case ENOENT:
      return fileError(platform::foundation::NSFileNoSuchFileError, errnum, path);
    case EEXIST:
      return fileError(516, errnum, path);
    case EACCES:
    case EPERM:
      return fileError(513, errnum, path);
    default:
      return fileError(platform::foundation::NSFileWriteUnknownError, errnum, path);
  }
}

// Carries its own code, distinct from the "insecure" one. secureFolders reacts to that code by
// copying, so errors built here must not use it.
Error described(const std::string& text) {
  return Error(kOVNFilePermissionsErrorDomain, kOVNFilePermissionsErrorDescribed,
               {{platform::foundation::NSLocalizedDescriptionKey, text}});
}

// A FIFO falls to the default and is reported as unknown. isFileItemModifiableByOwnerOnly accepts
// regular files, links and folders alone, so FIFOs, sockets and devices count as insecure whatever
// their mode.
const char* fileTypeName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return NSFileManager::NSFileTypeDirectory;
    case S_IFREG:
      return NSFileManager::NSFileTypeRegular;
    case S_IFLNK:
      return NSFileManager::NSFileTypeSymbolicLink;
    case S_IFSOCK:
      return NSFileManager::NSFileTypeSocket;
    case S_IFCHR:
      return NSFileManager::NSFileTypeCharacterSpecial;
    case S_IFBLK:
      return NSFileManager::NSFileTypeBlockSpecial;
    default:
      return NSFileManager::NSFileTypeUnknown;
  }
}

// Used for the text of insecurity errors. The mask 07777 drops the file type bits and keeps the
// setuid, setgid and sticky bits beside the permissions.
Dictionary attributesOf(const struct stat& info) {
  return Dictionary{
      {NSFileManager::NSFileType, fileTypeName(info.st_mode)},
      {NSFileManager::NSFilePosixPermissions, static_cast<std::int64_t>(info.st_mode & 07777)},
      {NSFileManager::NSFileOwnerAccountID, static_cast<std::int64_t>(info.st_uid)},
      {NSFileManager::NSFileGroupOwnerAccountID, static_cast<std::int64_t>(info.st_gid)},
      {NSFileManager::NSFileSize, static_cast<std::int64_t>(info.st_size)},
  };
}

bool isSecureStat(const struct stat& info) {
  // A Linux link always shows 0777 and its mode means nothing: its owner is what counts, and
  // its target is checked on its own.
  if (S_ISLNK(info.st_mode)) return info.st_uid == 0;
  // Both conditions must hold: a 0644 file owned by uid 501 fails on its owner, a 0664 file owned
  // by root on its group write bit. The group id itself is not looked at.
  return info.st_uid == 0 &&
         isFileItemModifiableByOwnerOnly(static_cast<std::uint16_t>(info.st_mode & 07777),
                                         fileTypeName(info.st_mode));
}

std::string standardised(const std::string& path) {
  // Purely textual, the disk is not consulted: "/a/b/../c/" becomes "/a/c". The trailing slash has
  // to go because filename() would otherwise be empty and copyFolders takes the name of the copy
  // from it. "/" itself is kept.
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The product path that a host path stands for, or nothing when it lies outside the root.
std::optional<std::string> rootRelative(const std::string& hostPath) {
  const std::string path = standardised(hostPath);
  const std::string root = platform::sys::root();
  // The root "/" needs its own case, since root + "/" would be "//" below and match nothing.
  if (root == "/") return path;
  if (path == root) return std::string("/");
  // The added slash makes the match stop at a component boundary. With the root "/mnt/r",
  // "/mnt/r/Library" gives "/Library", while "/mnt/r2/Library" is outside.
  if (path.starts_with(root + "/")) return path.substr(root.size());
  return std::nullopt;
}

// "/a/b/c" -> "/", "/a", "/a/b", "/a/b/c".
std::vector<std::string> prefixesOf(const std::string& path) {
  std::vector<std::string> prefixes;
  fs::path current;
  // Iterating an absolute path yields "/" as its first component, which is why the root folder is
  // among the prefixes. A relative path gets no such entry.
  for (const auto& component : fs::path(standardised(path))) {
    current /= component;
    prefixes.push_back(current.string());
  }
  return prefixes;
}

// The object is allocated once and never freed, so it can still be used while other static objects
// are being destroyed at exit. The notifier and the mutex below follow the same pattern.
std::function<double()>& clockOverride() {
  static auto& clock = *new std::function<double()>();
  return clock;
}

std::function<void(const std::string&)>& notifierOverride() {
  static auto& notifier = *new std::function<void(const std::string&)>();
  return notifier;
}

std::mutex& overridesMutex() {
  static auto& mutex = *new std::mutex();
  return mutex;
}

// The override is copied under the lock and called after its release. The mutex is not recursive,
// so a hook that called one of the setters while it was held would deadlock. The steady clock
// keeps changes of the wall clock from stretching or cutting the throttle.
double now() {
  std::function<double()> clock;
  {
    std::lock_guard<std::mutex> lock(overridesMutex());
    clock = clockOverride();
  }
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void postNotification(const std::string& name) {
  std::function<void(const std::string&)> notifier;
  {
    std::lock_guard<std::mutex> lock(overridesMutex());
    notifier = notifierOverride();
  }
  if (notifier)
    notifier(name);
  else
    OVNDistributedNotification::notify(name);
}

std::atomic<double> lastPermissionErrorCheck{0.0};
std::atomic<bool> permissionErrorChecked{false};

// --- Descriptor-based tree work (platform/foundation/Files.h). Nothing here follows a symbolic
// link.

mode_t secureMode(mode_t mode) { return mode & 0755; }

// Gives everything below an opened folder to root and strips write access for group and others. A
// mode of 0 means "keep the item's own bits"; either way the result is masked with 0755, so 0775
// becomes 0755, 0664 becomes 0644, and setuid, setgid and sticky bits are dropped. The group is
// left as it is. The walk stops at the first failure, leaving the items already handled changed.
struct SecureWalk {
  std::uint16_t fileMode;
  std::uint16_t dirMode;
  Error* error;

  // Secures an opened folder (itself already written) and everything below it.
  bool walk(const files::Folder& dir, const std::string& path) {
    const auto names = dir.entries();
    if (!names) {
      // A failed listing that left errno at 0 is reported as EIO, so the error does not wrap a
      // "success" code.
      Error failure = readError(errno ? errno : EIO, path);
      OrvaneDiagnostics("filePermissions error", "directory enumeration error: %@",
                        failure.description());
      FAIL_WITH(error, failure, false);
    }
    for (const std::string& name : *names) {
      const std::string itemPath = path + "/" + name;
      struct stat info {};
      if (!dir.statusOf(name, &info)) FAIL_WITH(error, readError(errno, itemPath), false);
      if (S_ISDIR(info.st_mode)) {
        const files::Folder sub = dir.openFolder(name);
        // A folder swapped for a link (or anything else) since it was examined is not entered.
        if (!sub) FAIL_WITH(error, readError(errno, itemPath), false);
        struct stat opened {};
        // Inode and device together identify a folder. If the one opened differs from the one
        // examined, it was replaced in between and the walk stops with ESTALE instead of changing
        // the newcomer.
        if (!sub.status(&opened) || opened.st_ino != info.st_ino || opened.st_dev != info.st_dev)
          FAIL_WITH(error, readError(ESTALE, itemPath), false);
        const mode_t mode = secureMode(dirMode ? dirMode : opened.st_mode & 07777);
        // The owner is changed before the mode: while the old owner still held the folder, it
        // could simply set the mode back. Both happen before the recursive call lists the entries,
        // so by then the mode no longer lets other accounts add or replace names.
        if (!sub.setOwner(0, static_cast<gid_t>(-1)) || !sub.setMode(mode))
          FAIL_WITH(error, writeError(errno, itemPath), false);
        // The deeper call has already filled the error with its own position, so it is passed up
        // without another entry for each level.
        if (!walk(sub, itemPath)) return false;
      } else if (S_ISLNK(info.st_mode)) {
        // The link itself gets the owner; it has no mode of its own on Linux.
        if (!dir.setOwnerOf(name, 0, static_cast<gid_t>(-1)))
          FAIL_WITH(error, writeError(errno, itemPath), false);
      } else {
        const mode_t mode = secureMode(fileMode ? fileMode : info.st_mode & 07777);
        // Owner first here too, so that the former owner cannot undo the mode that is set next.
        if (!dir.setOwnerOf(name, 0, static_cast<gid_t>(-1)))
          FAIL_WITH(error, writeError(errno, itemPath), false);
        // Never through a link: an item swapped for a link meanwhile fails instead of changing
        // the link's target.
        if (!dir.setModeOf(name, mode)) FAIL_WITH(error, writeError(errno, itemPath), false);
      }
    }
    return true;
  }
};

// Copies the folder `name` of `srcDir` to the new folder `name` of `dstDir`, links as links.
bool copyTree(const files::Folder& srcDir, const std::string& srcName, const files::Folder& dstDir,
              const std::string& dstName, const std::string& srcPath, const std::string& dstPath,
              Error* error) {
  struct stat info {};
  if (!srcDir.statusOf(srcName, &info)) FAIL_WITH(error, readError(errno, srcPath), false);
  // Links are handled before anything else and their target text is copied unchanged. A relative
  // link therefore points to the matching place beside the copy, and what it points to is not
  // copied.
  if (S_ISLNK(info.st_mode)) {
    const auto target = srcDir.linkTarget(srcName);
    if (!target) FAIL_WITH(error, readError(errno, srcPath), false);
    if (!dstDir.makeSymbolicLink(*target, dstName))
      FAIL_WITH(error, writeError(errno, dstPath), false);
    return true;
  }
  if (S_ISDIR(info.st_mode)) {
    const files::Folder src = srcDir.openFolder(srcName);
    if (!src) FAIL_WITH(error, readError(errno, srcPath), false);
    // The folder starts as 0700 and gets the source's mode once its contents are in place. Until
    // then no other account can enter it, and a source without write permission, such as 0555,
    // does not hinder the filling.
    if (!dstDir.makeFolder(dstName, 0700)) FAIL_WITH(error, writeError(errno, dstPath), false);
    const files::Folder dst = dstDir.openFolder(dstName);
    if (!dst) FAIL_WITH(error, writeError(errno, dstPath), false);
    const auto names = src.entries();
    if (!names) FAIL_WITH(error, readError(errno ? errno : EIO, srcPath), false);
    for (const std::string& name : *names) {
      if (!copyTree(src, name, dst, name, srcPath + "/" + name, dstPath + "/" + name, error))
        return false;
    }
    if (!dst.setMode(info.st_mode & 07777)) FAIL_WITH(error, writeError(errno, dstPath), false);
    return true;
  }
  if (S_ISREG(info.st_mode)) {
    FileDescriptor src = srcDir.openFile(srcName, O_RDONLY);
    if (!src.valid()) FAIL_WITH(error, readError(errno, srcPath), false);
    // O_EXCL makes an existing item of that name an error, so nothing already at the destination
    // is overwritten or written through.
    FileDescriptor dst = dstDir.openFile(dstName, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!dst.valid()) FAIL_WITH(error, writeError(errno, dstPath), false);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(src.get(), buffer, sizeof buffer);
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) FAIL_WITH(error, readError(errno, srcPath), false);
      if (n == 0) break;
      if (!platform::foundation::writeAll(dst.get(), reinterpret_cast<std::uint8_t*>(buffer),
                                          static_cast<std::size_t>(n)))
        FAIL_WITH(error, writeError(errno, dstPath), false);
    }
    // The mode is set through the open descriptor after the last byte, replacing the private 0600.
    // The owner of the source is not carried over; copyFolders runs secureFolder on the result.
    if (!files::setDescriptorMode(dst.get(), info.st_mode & 07777))
      FAIL_WITH(error, writeError(errno, dstPath), false);
    return true;
  }
  // A FIFO is created anew and not read, because opening one for reading can block until a writer
  // appears.
  if (S_ISFIFO(info.st_mode)) {
    if (!dstDir.makeFifo(dstName, info.st_mode & 07777))
      FAIL_WITH(error, writeError(errno, dstPath), false);
    return true;
  }
  // Sockets and devices have no place in a bundle.
  FAIL_WITH(error, readError(ENOTSUP, srcPath), false);
}

std::string joinedDescription(const std::vector<std::string>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + list[i];
  return text + "]";
}

std::string describe(const std::optional<std::string>& text) { return text ? *text : "(null)"; }

}  // namespace

// --- Plain functions.

bool isFileItemModifiableByOwnerOnly(std::uint16_t permissions, const std::string& fileType) {
  // 0022 covers the write bits of group and others; the owner's bits do not matter. A folder with
  // the sticky bit passes even when all may write to it, since there users cannot remove or rename
  // each other's entries. So 1777 and 0755 folders pass, a 0775 folder and a 0664 file do not.
  const bool othersWrite = (permissions & 0022) != 0;
  if (fileType == NSFileManager::NSFileTypeRegular ||
      fileType == NSFileManager::NSFileTypeSymbolicLink)
    return !othersWrite;
  if (fileType == NSFileManager::NSFileTypeDirectory)
    return (permissions & 01000) != 0 || !othersWrite;
  return false;
}

// Names no group, only the owner 0 and the masked mode: 0777 turns into 0755 and 0666 into 0644.
Dictionary secureAttributesFor(std::uint16_t mode) {
  return Dictionary{
      {NSFileManager::NSFileOwnerAccountID, 0},
      {NSFileManager::NSFilePosixPermissions, static_cast<std::int64_t>(mode & 0755)}};
}

// --- Error annotation.

Error OVNFilePermissionsChecker::annotatedError(const Error& error, const char* sourceFileName,
                                                std::int32_t lineNumber) {
  // An error without user info comes back with domain and code alone and gets no call history.
  if (error.userInfo().empty()) return Error(error.domain(), error.code());
  Dictionary info = error.userInfo();
  std::string place =
      std::string(sourceFileName ? sourceFileName : "") + ":" + std::to_string(lineNumber);
  if (const Value* old = info.find(kOVNCallHistoryKey); old && old->isString())
    place += " | " + *old->asString();
  info.set(kOVNCallHistoryKey, place);
  return Error(error.domain(), error.code(), std::move(info));
}

bool OVNFilePermissionsChecker::setupAnnotatedErrorRef(Error* errorReference, const char* source,
                                                       std::int32_t line,
                                                       const std::optional<Error>& error) {
  // With a place to write to, the annotated error is stored and nothing is logged; without one it
  // is logged instead. A missing error is replaced by a text of its own, so the reference is
  // filled in either case. The return value is true on both paths and says nothing about the
  // operation that failed.
  if (errorReference) {
    *errorReference = annotatedError(
        error ? *error
              : described("Invalid arguments: *errorReference == nil and nil errorObject passed "
                          "to setupAnnotatedErrorRef"),
        source, line);
    return true;
  }
  Error logged = annotatedError(
      error ? *error
            : described("Invalid arguments: NULL errorReference and nil errorObject passed to "
                        "setupAnnotatedErrorRef"),
      source, line);
  const Value* history = logged.userInfo().find(kOVNCallHistoryKey);
  OrvaneDiagnostics("filePermissions debug", "%@ | %@", logged.description(),
                    history ? history->stringValue() : std::string("(null)"));
  return true;
}

// --- Checks.

bool OVNFilePermissionsChecker::isFileItemSecure(const std::string& path, Error* error) {
  // Two kinds of failure leave this method, and secureFolders depends on the difference. An item
  // that was examined and found wanting gives the "insecure" code; one that could not be examined,
  // for example because it is missing, gives a read error in the Cocoa domain.
  struct stat info {};
  if (!files::itemStatus(path, &info)) FAIL_WITH(error, readError(errno, path), false);
  if (!isSecureStat(info)) {
    FAIL_WITH(error,
              Error(kOVNFilePermissionsErrorDomain, kOVNFilePermissionsErrorInsecure,
                    {{platform::foundation::NSLocalizedDescriptionKey,
                      "Error: path is not secure. " + path + "\n permissions: " +
                          NSDictionary::compactDescription(attributesOf(info))}}),
              false);
  }
  // For a link, the check above covered the link alone. The rest judges what it points to.
  if (!S_ISLNK(info.st_mode)) return true;
  std::error_code code;
  fs::path target = fs::read_symlink(path, code);
  if (code) FAIL_WITH(error, readError(code.value(), path), false);
  // A relative target counts from the folder holding the link, not from the working directory:
  // "/a/l" pointing to "../b/t" is looked up as "/a/../b/t".
  std::string resolved =
      target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  struct stat targetInfo {};
  if (!files::itemStatus(resolved, &targetInfo))
    FAIL_WITH(error, readError(errno, resolved), false);
  // Only one hop is followed. A target that is itself a link is refused, because its own target
  // would otherwise go unexamined.
  if (S_ISLNK(targetInfo.st_mode) || !isSecureStat(targetInfo)) {
    FAIL_WITH(error,
              Error(kOVNFilePermissionsErrorDomain, kOVNFilePermissionsErrorInsecure,
                    {{platform::foundation::NSLocalizedDescriptionKey,
                      "Error: symbolic link target is not secure for path: " + path +
                          ".\nlink target: " + resolved + "\nlink target permissions: " +
                          NSDictionary::compactDescription(attributesOf(targetInfo))}}),
              false);
  }
  return true;
}

bool OVNFilePermissionsChecker::arePathsSecure(const Paths& paths, Error* error) {
  // This scan may post a notification, but its result does not influence the answer for the given
  // paths.
  checkForInsecureFileSystemAndNotify();
  // The parents count as well, since whoever can write to a parent can replace what lies in it.
  // The set removes repeated parents: "/a/b" and "/a/c" lead to four checks ("/", "/a", "/a/b",
  // "/a/c") instead of six. It also sorts a parent before its children, so the outermost insecure
  // item is reported first.
  std::set<std::string> items;
  for (const std::string& path : paths)
    for (std::string& prefix : prefixesOf(path)) items.insert(std::move(prefix));
  OrvaneDiagnostics("install debug", "[%s:%u] Check security of file items: %@", SOURCE_FILE,
                    static_cast<unsigned>(__LINE__),
                    joinedDescription(std::vector<std::string>(items.begin(), items.end())));
  for (const std::string& item : items) {
    // A local error is used so that this level can add its own position before handing it on. Its
    // initial code 0 is overwritten whenever the check fails.
    Error failure(kOVNFilePermissionsErrorDomain, 0);
    if (!isFileItemSecure(item, &failure)) FAIL_WITH(error, failure, false);
  }
  return true;
}

// Looks only at what lies inside the folders; the folders themselves and their parents are the
// business of arePathsSecure, which secureFolders calls first.
bool OVNFilePermissionsChecker::areDescendentsSecure(const Paths& folders, Error* error) {
  for (const std::string& folder : folders) {
    std::error_code code;
    // By default the iterator does not descend into links to folders. Such a link is still checked
    // as an item, together with its direct target.
    fs::recursive_directory_iterator it(standardised(folder), code), end;
    if (code) FAIL_WITH(error, readError(code.value(), folder), false);
    for (; it != end; it.increment(code)) {
      Error failure(kOVNFilePermissionsErrorDomain, 0);
      if (!isFileItemSecure(it->path().string(), &failure)) FAIL_WITH(error, failure, false);
    }
    // A failed increment turns the iterator into the end iterator, so the loop ends just as after
    // a full pass. Without this test a tree that was read only in part would be reported as
    // secure.
    if (code) FAIL_WITH(error, readError(code.value(), folder), false);
  }
  return true;
}

bool OVNFilePermissionsChecker::secureFolder(const std::string& folder, std::uint16_t fileMode,
                                             std::uint16_t dirMode, Error* error) {
  const files::Folder top = files::Folder::open(folder);
  if (!top) FAIL_WITH(error, readError(errno, folder), false);
  struct stat info {};
  if (!top.status(&info)) FAIL_WITH(error, readError(errno, folder), false);
  const mode_t mode = secureMode(dirMode ? dirMode : info.st_mode & 07777);
  // The top folder is written before the walk starts, as the walk expects. Modes follow the same
  // rule as below it: with dirMode 0 a folder of 0775 ends as 0755.
  if (!top.setOwner(0, static_cast<gid_t>(-1)) || !top.setMode(mode))
    FAIL_WITH(error, writeError(errno, folder), false);
  SecureWalk walk{fileMode, dirMode, error};
  return walk.walk(top, standardised(folder));
}

bool OVNFilePermissionsChecker::secureFolder(const std::string& folder, Error* error) {
  return secureFolder(folder, 0, 0, error);
}

std::optional<Paths> OVNFilePermissionsChecker::copyFolders(
    const Paths& folders, const std::optional<std::string>& location, bool replaceSecureLocation,
    Error* error) {
  // Works in a fixed order: remove the old location if asked, check the nearest existing parent,
  // create the location, then copy and secure folder by folder. A failure ends it at once; copies
  // finished earlier stay on disk but are not returned.
  if (replaceSecureLocation && location) {
    auto product = rootRelative(*location);
    // The table is matched exactly, on the product path: "/Library/Caches" is refused, a folder
    // inside it is not.
    if (product && restrictedPaths().count(*product)) {
      FAIL_WITH(error,
                described("Error: Failure due to request to remove directory on the restricted "
                          "list. Path: " +
                          *location),
                std::nullopt);
    }
    const std::string standard = standardised(*location);
    const fs::path parent = fs::path(standard).parent_path();
    const files::Folder parentFolder = files::Folder::open(parent.string());
    int failure = 0;
    if (!parentFolder || !parentFolder.removeTree(fs::path(standard).filename().string()))
      failure = errno;
    // ENOENT means there was nothing to remove, which is as good as having removed it.
    if (failure != 0 && failure != ENOENT) {
      Error removal = writeError(failure, *location);
      OrvaneDiagnostics("filePermissions error", "Unable to remove directory %@. %@", *location,
                        removal.description());
      FAIL_WITH(error, removal, std::nullopt);
    }
  }
  if (!location)
    FAIL_WITH(error, described("Error: programming error. Nil passed as SecureLocation"),
              std::nullopt);

  std::string existing = standardised(*location);
  std::error_code code;
  // The location may not exist yet, and arePathsSecure fails on missing items, so the search
  // climbs to the nearest one that does: "/a/b/c" with only "/a" present ends at "/a".
  // symlink_status looks at the link itself, so a dangling link counts as existing and gets
  // checked instead of skipped.
  while (!fs::exists(fs::symlink_status(existing, code)) && existing != "/")
    existing = fs::path(existing).parent_path().string();
  Error checkFailure(kOVNFilePermissionsErrorDomain, 0);
  if (!arePathsSecure({existing}, &checkFailure)) {
    // An insecure destination is rewrapped under the "described" code, so it is not mistaken for a
    // verdict on the source folders. Other failures keep their domain and code.
    if (checkFailure.domain() == kOVNFilePermissionsErrorDomain &&
        checkFailure.code() == kOVNFilePermissionsErrorInsecure) {
      FAIL_WITH(error,
                described("Error: supplied secure destination is not secure. path: " + *location +
                          "\nOriginal Error: " + checkFailure.description()),
                std::nullopt);
    }
    FAIL_WITH(error, checkFailure, std::nullopt);
  }
  if (!fs::exists(fs::symlink_status(*location, code))) {
    Error createFailure(kOVNFilePermissionsErrorDomain, 0);
    if (!NSFileManager::createDeepDirectoryAtPath(
            *location, NSFileManager::rootAdminDirectoryAttributes(), &createFailure)) {
      FAIL_WITH(error,
                described("Unable to create secure directory " + *location +
                          ". \nOriginal Error: " + createFailure.description()),
                std::nullopt);
    }
  }
  // One descriptor is held for the whole loop, and the copies are created relative to it instead
  // of looking the path up again each time.
  const files::Folder locationFolder = files::Folder::open(*location);
  if (!locationFolder) FAIL_WITH(error, readError(errno, *location), std::nullopt);

  Paths copies;
  for (const std::string& folder : folders) {
    const std::string standard = standardised(folder);
    // The copy keeps the last component of its source: "/x/A.bundle" copied to "/s" becomes
    // "/s/A.bundle". Sources that share a last name would claim the same destination.
    const std::string name = fs::path(standard).filename().string();
    const std::string copy = (fs::path(*location) / name).string();
    OrvaneDiagnostics("filePermissions debug", "[%s:%u] copyItemAtPath: %@ toPath: %@", SOURCE_FILE,
                      static_cast<unsigned>(__LINE__), folder, copy);
    const files::Folder parentFolder = files::Folder::open(fs::path(standard).parent_path());
    if (!parentFolder) FAIL_WITH(error, readError(errno, folder), std::nullopt);
    Error copyFailure(kOVNFilePermissionsErrorDomain, 0);
    if (!copyTree(parentFolder, name, locationFolder, name, standard, copy, &copyFailure))
      FAIL_WITH(error, copyFailure, std::nullopt);
    OrvaneDiagnostics("filePermissions debug", "[%s:%u] successfully copied item.", SOURCE_FILE,
                      static_cast<unsigned>(__LINE__));
    Error secureFailure(kOVNFilePermissionsErrorDomain, 0);
    // The copy carries the source's mode bits at this point. This call gives it to root and
    // removes the write bits of group and others, and only then is it listed as a result.
    if (!secureFolder(copy, &secureFailure)) FAIL_WITH(error, secureFailure, std::nullopt);
    copies.push_back(copy);
  }
  return copies;
}

void OVNFilePermissionsChecker::secureFolders(const Paths& folders, OVNSecureCopyState copyMode,
                                              const std::optional<std::string>& location,
                                              bool replaceSecureLocation,
                                              const ActionBlock& block) {
  // The block is called before this method returns and exactly once, with either folders or an
  // error. The exception is an empty list, for which it is not called at all.
  OrvaneDiagnostics("filePermissions debug", "Securing folders: %@\nto path:%@",
                    joinedDescription(folders), describe(location));
  if (folders.empty()) {
    OrvaneDiagnostics("filePermissions debug",
                      "No folders specified. Nothing to secure. Folders: %@",
                      joinedDescription(folders));
    return;
  }
  std::optional<Error> reason;
  if (copyMode != OVNSecureCopyAlways) {
    Error failure(kOVNFilePermissionsErrorDomain, 0);
    // The && leaves `failure` holding the error of whichever check failed first. When both pass,
    // the block gets the original folders and nothing is copied.
    if (arePathsSecure(folders, &failure) && areDescendentsSecure(folders, &failure)) {
      OrvaneDiagnostics("filePermissions debug", "Calling block on secure folders: %@",
                        joinedDescription(folders));
      block(folders, std::nullopt);
      return;
    }
    // Only a definite "insecure" may lead to a copy. A missing or unreadable item means the
    // question could not be answered, and that error is handed to the block.
    if (failure.domain() != kOVNFilePermissionsErrorDomain ||
        failure.code() != kOVNFilePermissionsErrorInsecure) {
      OrvaneDiagnostics("filePermissions error", "Failure to determine the security of %@. %@",
                        joinedDescription(folders), failure.description());
      block(std::nullopt, failure);
      return;
    }
    reason = failure;
  }
  // Without a location nothing can be copied. `reason` is certain to be set in the second case,
  // because any mode but OVNSecureCopyAlways gets this far only after recording the insecurity.
  if (!location) {
    block(std::nullopt,
          copyMode == OVNSecureCopyAlways
              ? Error(kOVNFilePermissionsErrorDomain, kOVNFilePermissionsErrorNoCopyLocation)
              : *reason);
    return;
  }
  OrvaneDiagnostics("filePermissions debug",
                    "Copying folders: %@\nto secure location: %@\ninsecurity detection: %@",
                    joinedDescription(folders), *location,
                    reason ? reason->description() : std::string("(null)"));
  Error copyFailure(kOVNFilePermissionsErrorDomain, 0);
  auto copies = copyFolders(folders, location, replaceSecureLocation, &copyFailure);
  if (copies) {
    OrvaneDiagnostics("filePermissions debug", "Calling block on secure folders: %@",
                      joinedDescription(*copies));
    block(copies, std::nullopt);
  } else {
    block(std::nullopt, copyFailure);
  }
}

bool OVNFilePermissionsChecker::enforceRootExecutablePermissions(
    const std::optional<std::string>& path) {
  if (!path) return false;
  struct stat info {};
  if (!files::itemStatus(*path, &info)) {
    OrvaneDiagnostics("filePermissions debug", "Unable to acquire the attributes of %@. Error: %@",
                      *path, readError(errno, *path).description());
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    // Changing a link's target through the link is never what the caller vouched for.
    OrvaneDiagnostics("filePermissions debug", "Refusing to change the symbolic link %@", *path);
    return false;
  }
  const unsigned mode = info.st_mode & 07777;
  // Root as owner plus the owner's read and execute bits is all that is asked for; 0500 is enough,
  // while 0644 is not.
  if (info.st_uid == 0 && (mode & 0400) && (mode & 0100)) return true;
  OrvaneDiagnostics("filePermissions debug",
                    "Incorrect attributes for %@. uid: %ld gid: %ld, permissions: octal %o", *path,
                    static_cast<long>(info.st_uid), static_cast<long>(info.st_gid), mode);
  if (info.st_uid != 0) {
    // When the owner is wrong, the group is set to 0 with it. If root already owns the item, its
    // group is left alone.
    if (!files::setItemOwner(*path, 0, 0)) {
      // errno is saved first because the logging call may change it.
      const int failure = errno;
      OrvaneDiagnostics("filePermissions debug", "Unable to set ownership of %s. Error: (%d) %s",
                        path->c_str(), failure, std::strerror(failure));
      return false;
    }
    OrvaneDiagnostics("filePermissions debug", "Reset the ownership of %s. New uid: %d, gid: %d",
                      path->c_str(), 0, 0);
  }
  // Bits are only added, none are taken away: 0644 becomes 0744 and 0600 becomes 0700.
  const unsigned newMode = mode | 0500;
  if (!files::setItemMode(*path, newMode)) {
    const int failure = errno;
    OrvaneDiagnostics("filePermissions debug",
                      "Unable to set permissions of %s to %o. Error: (%d) %s", path->c_str(),
                      newMode, failure, std::strerror(failure));
    return false;
  }
  OrvaneDiagnostics("filePermissions debug", "Reset the permissions of %s to: octal %o",
                    path->c_str(), newMode);
  return true;
}

// --- Tables.

const std::vector<std::pair<std::string, std::string>>&
OVNFilePermissionsChecker::keyDirectoryPermissions() {
  // The second part, written as owner:group and mode, is only text for the message of
  // messageForInsecureFileSystemAndNotify. The verdict on a folder comes from isFileItemSecure,
  // where the 1777 of the last entry passes thanks to its sticky bit.
  static const auto& table = *new std::vector<std::pair<std::string, std::string>>{
      {"/", "0:0 755"},
      {"/Library", "0:0 755"},
      {"/Library/Application Support", "0:80 755"},
      {"/Library/Caches", "0:0 1777"},
  };
  return table;
}

// Product paths, compared as whole strings. Listing "/usr/local/bin" restricts that folder itself
// and not what is inside it, so each level that matters has its own entry.
const std::set<std::string>& OVNFilePermissionsChecker::restrictedPaths() {
  static const auto& paths = *new std::set<std::string>{
      "/",
      "/Applications",
      "/Library",
      "/Network",
      "/System",
      "/Users",
      "/Volumes",
      "/bin",
      "/cores",
      "/dev",
      "/etc",
      "/home",
      "/mach_kernel",
      "/net",
      "/opt",
      "/private",
      "/private/etc",
      "/private/tmp",
      "/private/var",
      "/sbin",
      "/tmp",
      "/usr",
      "/usr/bin",
      "/usr/lib",
      "/usr/libexec",
      "/usr/sbin",
      "/usr/share",
      "/usr/share/man",
      "/usr/share/man/man1",
      "/usr/libexec/cups",
      "/usr/share/snmp",
      "/usr/local",
      "/usr/local/bin",
      "/usr/local/lib",
      "/usr/local/libexec",
      "/usr/local/sbin",
      "/usr/local/share",
      "/usr/local/share/man",
      "/usr/local/share/man/man1",
      "/usr/local/share/man/man8",
      "/var",
      "/Library/Frameworks",
      "/Library/Caches",
      "/Library/Application Support",
      "/Library/LaunchDaemons",
      "/Library/LaunchAgents",
      "/Library/Preferences",
      "/Library/Preferences/Logging",
      "/Library/Preferences/Logging/Subsystems",
      "/System/Library",
      "/System/Library/CoreServices",
      "/System/Library/Frameworks",
      "/System/Library/LaunchDaemons",
      "/System/Library/LaunchAgents",
      "/System/Library/Extensions",
      "/Library/Extensions",
  };
  return paths;
}

// Product paths below which payload may be placed, matched by whole components in
// isPayloadRestrictedPath. Several entries are also in restrictedPaths: "/opt" itself stays off
// limits while "/opt/tool" is allowed.
const std::set<std::string>& OVNFilePermissionsChecker::writeablePrefixes() {
  static const auto& prefixes = *new std::set<std::string>{
      "/Applications",   "/Library",     "/Users",     "/etc",
      "/home",           "/opt",         "/tmp",       "/private/etc",
      "/private/tmp",    "/private/var", "/usr/local", "/usr/libexec/cups",
      "/usr/share/snmp", "/var",
  };
  return prefixes;
}

// --- Key folders, throttle and umask.

std::optional<std::string> OVNFilePermissionsChecker::messageForInsecureFileSystemAndNotify(
    bool notify) {
  std::optional<std::string> message;
  for (const auto& [folder, required] : keyDirectoryPermissions()) {
    // The check and the status use the host path, the message shows the product path of the table.
    const std::string hostPath = platform::sys::path(folder);
    Error ignored(kOVNFilePermissionsErrorDomain, 0);
    if (isFileItemSecure(hostPath, &ignored)) continue;
    if (!message)
      message =
          "Insecure ownership or permissions were detected on one or more system directories. "
          "See Orvane Knowledge Base Article #131749.\n";
    struct stat info {};
    // These values remain when the folder cannot be examined, so a missing one appears as
    // "(null):(null) 0". A root-owned "/Library" with mode 0777 appears as "0:0 777".
    std::string owner = "(null)", group = "(null)";
    char mode[32] = "0";
    if (files::itemStatus(hostPath, &info)) {
      owner = std::to_string(info.st_uid);
      group = std::to_string(info.st_gid);
      std::snprintf(mode, sizeof mode, "%lo", static_cast<unsigned long>(info.st_mode & 07777));
    }
    *message += "The current permissions for " + folder + " are: " + owner + ":" + group + " " +
                mode + ". Required permissions: " + required + "\n";
  }
  // The notification goes through the throttled scan, so a message can be returned without
  // anything being posted if a scan ran within the last ten seconds.
  if (notify && message) checkForInsecureFileSystemAndNotify();
  return message;
}

void OVNFilePermissionsChecker::checkForInsecureFileSystemAndNotify() {
  const double current = now();
  const bool checkedBefore = permissionErrorChecked.load();
  const double last = lastPermissionErrorCheck.load();
  OrvaneDiagnostics("filePermissions debug", "checkForInsecureFileSystemAndNotify");
  OrvaneDiagnostics("filePermissions debug",
                    "checkForInsecureFileSystemAndNotify CACurrentMediaTime: %f, "
                    "lastPermissionErrorCheck: %f",
                    current, last);
  // The first call of a process always checks, however soon after boot it comes.
  if (checkedBefore && current - last <= kThrottleSeconds) return;
  // Time and flag are stored before the folders are examined, so calls arriving during the scan
  // already see it as done and return.
  lastPermissionErrorCheck.store(current);
  permissionErrorChecked.store(true);
  OrvaneDiagnostics("filePermissions debug",
                    "checkForInsecureFileSystemAndNotify scheduling a security check at "
                    "CFTimeInterval: %f",
                    current);
  for (const auto& entry : keyDirectoryPermissions()) {
    // One bad folder is enough: the first one posts a single notification and ends the scan. With
    // no error reference, the failure is written to the log.
    if (!isFileItemSecure(platform::sys::path(entry.first), nullptr)) {
      postNotification(kOVNFilePermissionsNotification);
      return;
    }
  }
}

// The required value is also the fallback when the file is missing, unreadable or not a
// dictionary, or when "Umask" is not a number. A umask stored as a string therefore counts as not
// set.
std::int32_t OVNFilePermissionsChecker::systemUmask() {
  auto plist = platform::foundation::readPropertyListFile(
      platform::sys::path(kOVNLaunchdSystemConfigurationPath));
  if (plist && plist->isDictionary()) {
    const Value& umask = (*plist)["Umask"];
    if (umask.isInteger() || umask.isReal()) return static_cast<std::int32_t>(umask.integerValue());
  }
  return kOVNRequiredSystemUmask;
}

std::optional<std::string> OVNFilePermissionsChecker::messageForMisconfiguredSystemUmaskAndNotify(
    bool) {
  std::error_code code;
  if (!fs::exists(platform::sys::path(kOVNLaunchdSystemConfigurationPath), code))
    return std::nullopt;
  const std::int32_t umask = systemUmask();
  // A file without a usable "Umask" makes systemUmask return the required value, so it produces no
  // message either.
  if (umask == kOVNRequiredSystemUmask) return std::nullopt;
  char value[32];
  // Property lists hold the umask as a plain integer, while people read it in octal. "%#o" prints
  // it with a leading zero: 63 appears as "077".
  std::snprintf(value, sizeof value, "%#o", static_cast<unsigned>(umask));
  return std::string(
             "An incorrect system umask setting was detected. See Orvane Knowledge Base Article "
             "#133798.\n") +
         "The current system umask is set to " + value +
         ". The required system umask value is 022\n";
}

// --- Paths.

bool OVNFilePermissionsChecker::isPayloadRestrictedPath(const std::string& path) {
  auto product = rootRelative(path);
  if (!product) return true;  // outside the product's file system altogether
  // Anything below no writeable prefix is restricted, so "/usr/bin/x" ends at the final return.
  // Below such a prefix, only exact entries of restrictedPaths and the secure copy area are. The
  // answer does not depend on which prefix matched, so the first match can decide.
  for (const std::string& prefix : prefixesOf(*product)) {
    if (writeablePrefixes().count(prefix))
      return restrictedPaths().count(*product) != 0 ||
             product->starts_with(kOVNSecureCopyAreaPrefix);
  }
  return true;
}

bool OVNFilePermissionsChecker::doPathsHaveCommonParent(const Paths& paths) {
  // None or one path trivially has a common parent. Otherwise parents are compared as text without
  // consulting the disk: "/a/x" and "/a/y" share "/a", while "/a/b/z" does not.
  if (paths.size() < 2) return true;
  auto parent = [](const std::string& path) { return fs::path(path).parent_path().string(); };
  const std::string first = parent(paths.front());
  return std::all_of(paths.begin(), paths.end(),
                     [&](const std::string& path) { return parent(path) == first; });
}

// --- Test hooks.

void OVNFilePermissionsChecker::setClockForTesting(std::function<double()> clock) {
  // An empty function brings back the steady clock, because now() uses the override only when it
  // holds something. The notifier below is reset the same way.
  std::lock_guard<std::mutex> lock(overridesMutex());
  clockOverride() = std::move(clock);
}

void OVNFilePermissionsChecker::setNotifierForTesting(
    std::function<void(const std::string& name)> notifier) {
  std::lock_guard<std::mutex> lock(overridesMutex());
  notifierOverride() = std::move(notifier);
}

void OVNFilePermissionsChecker::resetThrottleForTesting() {
  // Clearing the flag is what lets the next call scan at once, whatever the clock shows.
  permissionErrorChecked.store(false);
  lastPermissionErrorCheck.store(0.0);
}
