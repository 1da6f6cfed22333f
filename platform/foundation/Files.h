#pragma once

// The file-system calls of the product, in one place: items examined and changed without
// following a final link, folders walked through descriptors that were opened without following
// links, and a tree removal that never leaves the tree. Every function answers false (or nothing,
// or an invalid object) with errno set on failure, as the calls beneath do, so callers keep their
// own error texts.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/FileDescriptor.h"

namespace platform::foundation::files {

// --- Items named by a path.

// The item itself; a final link is examined, never followed (lstat).
bool itemStatus(const std::string& path, struct stat* out);
// What the path leads to, following links (stat).
bool followedStatus(const std::string& path, struct stat* out);
// Whether anything is at the path, a link (even a dangling one) included.
bool itemExists(const std::string& path);
// Owner and group (-1 keeps one) of the item itself, never of a link's target.
bool setItemOwner(const std::string& path, uid_t owner, gid_t group);
// Permission bits of the item itself; a link is refused (EOPNOTSUPP), its target never changed.
bool setItemMode(const std::string& path, mode_t mode);
// Permission bits through links (chmod), for callers that change what a link names on purpose.
bool setFollowedMode(const std::string& path, mode_t mode);
// A new folder (mkdir; the umask applies).
bool makeFolder(const std::string& path, mode_t mode);
// Removes a file or link (unlink), or an empty folder (rmdir).
bool removeItem(const std::string& path);
bool removeEmptyFolder(const std::string& path);
// Removes the item and, for a folder, everything in it, never following a link: a link inside is
// removed as a link. A missing item: false with ENOENT.
bool removeTree(const std::string& path);
bool renameItem(const std::string& from, const std::string& to);
// A rename that fails with EEXIST where something stands at `to` (renameat2 RENAME_NOREPLACE).
bool renameItemWithoutReplacing(const std::string& from, const std::string& to);
// Access and modification times of what the path leads to (UTIME_OMIT keeps one).
bool setFollowedTimes(const std::string& path, const struct timespec times[2]);
bool makeSymbolicLink(const std::string& target, const std::string& path);
// The text of a link (readlink); nothing with errno when it is no link or unreadable.
std::optional<std::string> linkTarget(const std::string& path);
// The absolute path with every link and "." or ".." resolved (realpath).
std::optional<std::string> resolvedPath(const std::string& path);
// The names in a folder (not "." and ".."), in the order the folder gives them; nothing with
// errno when it cannot be read.
std::optional<std::vector<std::string>> folderEntries(const std::string& path);
// Opens a file (open, close-on-exec always added).
FileDescriptor openFile(const std::string& path, int flags, mode_t mode = 0);

// --- Open descriptors.

bool descriptorStatus(int fd, struct stat* out);
bool setDescriptorOwner(int fd, uid_t owner, gid_t group);
bool setDescriptorMode(int fd, mode_t mode);
// Access and modification times (futimens; UTIME_OMIT keeps one).
bool setDescriptorTimes(int fd, const struct timespec times[2]);

// --- Folders held open.

// A folder held by a descriptor that was opened without following a link (O_NOFOLLOW), so every
// name below it is looked up in that very folder, whatever is renamed or replaced above it.
class Folder {
 public:
  Folder() = default;
  // The folder at a path; the last component must not be a link (ELOOP or ENOTDIR otherwise).
  // Opening never blocks, whatever is at the path.
  // With `followLinks` a link to a folder is accepted (for the root of a walk that the caller
  // trusts, like the root prefix).
  static Folder open(const std::string& path, bool followLinks = false);
  // Adopts a descriptor of a folder.
  static Folder adopt(FileDescriptor fd);

  bool valid() const { return fd_.valid(); }
  explicit operator bool() const { return valid(); }
  int descriptor() const { return fd_.get(); }
  FileDescriptor release() { return std::move(fd_); }

  // The folder itself (fstat), its owner and group (-1 keeps one), its permission bits.
  bool status(struct stat* out) const;
  bool setOwner(uid_t owner, gid_t group) const;
  bool setMode(mode_t mode) const;

  // A folder inside, never through a link.
  Folder openFolder(const std::string& name) const;
  // A file inside (openat; O_NOFOLLOW and close-on-exec always added).
  FileDescriptor openFile(const std::string& name, int flags, mode_t mode = 0) const;
  // An item inside, examined and changed without following it (fstatat, fchownat, fchmodat with
  // AT_SYMLINK_NOFOLLOW; a link's mode cannot be set: EOPNOTSUPP).
  bool statusOf(const std::string& name, struct stat* out) const;
  bool setOwnerOf(const std::string& name, uid_t owner, gid_t group) const;
  bool setModeOf(const std::string& name, mode_t mode) const;
  bool makeFolder(const std::string& name, mode_t mode) const;
  bool makeSymbolicLink(const std::string& target, const std::string& name) const;
  bool makeFifo(const std::string& name, mode_t mode) const;
  std::optional<std::string> linkTarget(const std::string& name) const;
  // Removes a file or link, or an empty folder.
  bool remove(const std::string& name) const;
  bool removeEmptyFolder(const std::string& name) const;
  // Removes an item and everything below it, never following a link.
  bool removeTree(const std::string& name) const;
  // Renames an item inside to a name in another held folder (or this one).
  bool rename(const std::string& from, const Folder& to, const std::string& toName) const;
  // The names inside (not "." and ".."); nothing with errno when the folder cannot be read.
  std::optional<std::vector<std::string>> entries() const;

 private:
  explicit Folder(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

}  // namespace platform::foundation::files
