/*
 * Wraps the POSIX file calls so that each answers with a plain result and leaves the reason in
 * errno. The free functions start from a path, while the Folder methods look names up relative to
 * a descriptor they hold. Both sets share the helpers for reading links, listing names and
 * removing trees. Tree removal goes down descriptor by descriptor, so renaming a folder above it
 * midway does not send it elsewhere.
 */
#include "platform/foundation/Files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace platform::foundation::files {

namespace {

// O_DIRECTORY refuses what is not a folder and O_NOFOLLOW refuses a link as the last component.
// Folder::open takes O_NOFOLLOW out on request; folders opened below another keep it.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// readlinkat cuts a long target without saying so and adds no terminator. A result that fills the
// buffer may therefore be cut, and is read again with twice the room: a target of exactly 256
// bytes takes a second round with 512.
std::optional<std::string> readLinkAt(int dirFd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirFd, name, target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The names of an open folder; the descriptor stays the caller's.
std::optional<std::vector<std::string>> namesIn(int dirFd) {
  // fdopendir takes over the descriptor it is given and closedir closes it, hence the duplicate. A
  // duplicate shares its read position with the original, so the stream is rewound below;
  // otherwise a second listing of the same folder would start at the end.
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    // close may change errno, so the cause is kept and put back.
    const int e = errno;
    ::close(copy);
    errno = e;
    return std::nullopt;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call, since the work done on a name may set it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) return std::nullopt;
  return names;
}

// Removes `name` in the folder `dirFd` and, for a folder, everything below it; a link is removed
// as a link. What can be removed is, past a failure inside; 0 or the first errno (an item that
// went meanwhile is no failure below the top).
int removeTreeAt(int dirFd, const std::string& name) {
  struct stat info {};
  // The status is taken without following, so a link to a folder goes down the unlink branch and
  // its target is not entered.
  if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : errno;
  // If the folder was swapped for a link since the status was taken, O_NOFOLLOW makes this open
  // fail.
  FileDescriptor sub(::openat(dirFd, name.c_str(), kFolderFlags));
  if (!sub) return errno;
  // The full list is read before anything is removed, so removals do not disturb the listing.
  auto names = namesIn(sub.get());
  if (!names) return errno;
  int first = 0;
  for (const auto& child : *names) {
    // Each level keeps its descriptor open while its children are handled, so the descriptors in
    // use grow with the depth of the tree. A failure does not stop the loop; the first one is
    // remembered.
    const int e = removeTreeAt(sub.get(), child);
    if (e != 0 && e != ENOENT && first == 0) first = e;
  }
  // Removing the folder now would fail because something is left in it, and would hide the real
  // cause.
  if (first != 0) return first;
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// The folder and last component of a path, for the removal of the item it names.
bool splitPath(const std::string& path, std::string* folder, std::string* name) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = p;
  } else {
    *folder = slash == 0 ? "/" : p.substr(0, slash);
    *name = p.substr(slash + 1);
  }
  // "." and ".." name the folder itself or its parent, not an entry that can be removed from it.
  if (name->empty() || *name == "." || *name == "..") {
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

bool itemStatus(const std::string& path, struct stat* out) {
  return ::lstat(path.c_str(), out) == 0;
}

bool followedStatus(const std::string& path, struct stat* out) {
  return ::stat(path.c_str(), out) == 0;
}

bool itemExists(const std::string& path) {
  struct stat info {};
  return itemStatus(path, &info);
}

bool setItemOwner(const std::string& path, uid_t owner, gid_t group) {
  return ::fchownat(AT_FDCWD, path.c_str(), owner, group, AT_SYMLINK_NOFOLLOW) == 0;
}

bool setItemMode(const std::string& path, mode_t mode) {
  return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

bool setFollowedMode(const std::string& path, mode_t mode) {
  return ::chmod(path.c_str(), mode) == 0;
}

bool makeFolder(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode) == 0; }

bool removeItem(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool removeEmptyFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool removeTree(const std::string& path) {
  std::string folder, name;
  if (!splitPath(path, &folder, &name)) return false;
  // Links on the way to the parent folder are followed; only the item itself is treated as a link.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  const int e = removeTreeAt(dir.get(), name);
  // removeTreeAt hands its error back as a value, because descriptors closed on the way out could
  // change errno. On success errno becomes 0.
  errno = e;
  return e == 0;
}

bool renameItem(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool renameItemWithoutReplacing(const std::string& from, const std::string& to) {
  // The kernel tests and renames in one step, so no other process can create the target in
  // between, as it could after a separate existence check.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool setFollowedTimes(const std::string& path, const struct timespec times[2]) {
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool makeSymbolicLink(const std::string& target, const std::string& path) {
  return ::symlink(target.c_str(), path.c_str()) == 0;
}

std::optional<std::string> linkTarget(const std::string& path) {
  return readLinkAt(AT_FDCWD, path.c_str());
}

std::optional<std::string> resolvedPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to go back through
  // free.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<std::vector<std::string>> folderEntries(const std::string& path) {
  // Without O_NOFOLLOW here, a link to a folder is listed as that folder.
  FileDescriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  return namesIn(dir.get());
}

FileDescriptor openFile(const std::string& path, int flags, mode_t mode) {
  // mode counts only when flags ask for a file to be created, and the umask applies to it.
  return FileDescriptor(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

bool descriptorStatus(int fd, struct stat* out) { return ::fstat(fd, out) == 0; }

bool setDescriptorOwner(int fd, uid_t owner, gid_t group) {
  return ::fchown(fd, owner, group) == 0;
}

bool setDescriptorMode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0; }

bool setDescriptorTimes(int fd, const struct timespec times[2]) {
  return ::futimens(fd, times) == 0;
}

// --- Folder

Folder Folder::open(const std::string& path, bool followLinks) {
  // The choice concerns the last component only; links earlier in the path are followed either
  // way.
  const int flags = followLinks ? (kFolderFlags & ~O_NOFOLLOW) : kFolderFlags;
  return Folder(FileDescriptor(::open(path.c_str(), flags)));
}

// No check is made that the descriptor is a folder; with anything else the lookups by name fail
// later with ENOTDIR.
Folder Folder::adopt(FileDescriptor fd) { return Folder(std::move(fd)); }

bool Folder::status(struct stat* out) const { return ::fstat(fd_.get(), out) == 0; }

bool Folder::setOwner(uid_t owner, gid_t group) const {
  return ::fchown(fd_.get(), owner, group) == 0;
}

bool Folder::setMode(mode_t mode) const { return ::fchmod(fd_.get(), mode) == 0; }

Folder Folder::openFolder(const std::string& name) const {
  return Folder(FileDescriptor(::openat(fd_.get(), name.c_str(), kFolderFlags)));
}

FileDescriptor Folder::openFile(const std::string& name, int flags, mode_t mode) const {
  // Unlike the path version, this fails with ELOOP when name is a link.
  return FileDescriptor(::openat(fd_.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool Folder::statusOf(const std::string& name, struct stat* out) const {
  return ::fstatat(fd_.get(), name.c_str(), out, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Folder::setOwnerOf(const std::string& name, uid_t owner, gid_t group) const {
  return ::fchownat(fd_.get(), name.c_str(), owner, group, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Folder::setModeOf(const std::string& name, mode_t mode) const {
  return ::fchmodat(fd_.get(), name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Folder::makeFolder(const std::string& name, mode_t mode) const {
  return ::mkdirat(fd_.get(), name.c_str(), mode) == 0;
}

bool Folder::makeSymbolicLink(const std::string& target, const std::string& name) const {
  // The target is stored as text and not checked; a relative one is resolved from the folder that
  // holds the link.
  return ::symlinkat(target.c_str(), fd_.get(), name.c_str()) == 0;
}

bool Folder::makeFifo(const std::string& name, mode_t mode) const {
  return ::mkfifoat(fd_.get(), name.c_str(), mode) == 0;
}

std::optional<std::string> Folder::linkTarget(const std::string& name) const {
  return readLinkAt(fd_.get(), name.c_str());
}

bool Folder::remove(const std::string& name) const {
  // With flag 0 unlinkat refuses folders; removeEmptyFolder passes AT_REMOVEDIR, which accepts
  // nothing else.
  return ::unlinkat(fd_.get(), name.c_str(), 0) == 0;
}

bool Folder::removeEmptyFolder(const std::string& name) const {
  return ::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool Folder::removeTree(const std::string& name) const {
  const int e = removeTreeAt(fd_.get(), name);
  errno = e;
  return e == 0;
}

bool Folder::rename(const std::string& from, const Folder& to, const std::string& toName) const {
  // An existing file at toName is replaced; across file systems the call fails with EXDEV.
  return ::renameat(fd_.get(), from.c_str(), to.fd_.get(), toName.c_str()) == 0;
}

// May be called repeatedly, as namesIn rewinds and leaves fd_ open.
std::optional<std::vector<std::string>> Folder::entries() const { return namesIn(fd_.get()); }

}  // namespace platform::foundation::files
