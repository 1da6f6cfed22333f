/*
 * Walks depth first with an explicit stack of open directories, so each level of depth holds one
 * descriptor. An entry is reported before it is opened, and directories are collected in a list on
 * the way. When the stack is empty or the limit is reached, the list is played backwards for the
 * Up calls; a parent enters it before its children and so comes out after them. An exception on
 * the way down leaves the Up calls out.
 */
#include "foundation/orvlib/TreeVisitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/orvlib/StringUtils.h"

namespace orvlib::file::TreeVisitor {
namespace {

namespace fs = std::filesystem;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct OpenDirectory {
  DirPtr dir;
  fs::path path;
};

[[noreturn]] void ThrowListingError(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Takes over fd: the returned owner closes it through closedir(), and a failed fdopendir() closes
// it here. A negative fd is reported with errno, so the call must directly follow the open.
DirPtr OpenFromFd(int fd, const fs::path& path) {
  if (fd < 0) {
    ThrowListingError("TreeVisitor cannot open directory", path, errno);
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    ThrowListingError("TreeVisitor cannot open directory", path, error);
  }
  return DirPtr(dir);
}

// Some file systems leave d_type unknown, and only then is fstatat() asked. A link is judged as a
// link, not by its target.
bool IsRealDirectory(DIR* parent, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type == DT_DIR;
  }
  struct stat st {};
  return ::fstatat(::dirfd(parent), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace

bool Visit(const fs::path& root, const Callback& callback, unsigned limit) {
  std::error_code ec;
  fs::directory_entry rootEntry(root, ec);
  std::vector<fs::directory_entry> directories{rootEntry};
  if (!fs::exists(root, ec) || ec) {
    throw std::runtime_error("TreeVisitor failed: path does not exist: " +
                             orvlib::string::PathToUtf8(root));
  }
  callback(rootEntry, Direction::Down);

  std::vector<OpenDirectory> stack;
  stack.push_back(
      {OpenFromFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), root), root});

  bool stoppedEarly = false;
  while (!stack.empty() && !stoppedEarly) {
    OpenDirectory& current = stack.back();
    // readdir() returns null both at the end and on error; errno, cleared first, tells the two
    // apart.
    errno = 0;
    const dirent* raw = ::readdir(current.dir.get());
    if (raw == nullptr) {
      if (errno != 0) {
        ThrowListingError("TreeVisitor cannot read directory", current.path, errno);
      }
      stack.pop_back();
      continue;
    }
    if (std::strcmp(raw->d_name, ".") == 0 || std::strcmp(raw->d_name, "..") == 0) {
      continue;
    }
    // Tested before the entry is reported. With a limit of 1 the root alone fills the list, so the
    // first entry below it stops the walk, while an empty root still gives false.
    if (limit != 0 && directories.size() >= limit) {
      stoppedEarly = true;
      break;
    }
    fs::path path = current.path / raw->d_name;
    fs::directory_entry entry(path, ec);
    bool descend = IsRealDirectory(current.dir.get(), *raw);
    std::string name = raw->d_name;  // readdir's buffer does not survive the callback
    // is_directory() follows links, so a link to a directory gets its Up call although descend is
    // false for it.
    if (entry.is_directory(ec)) {
      directories.push_back(entry);
    }
    callback(entry, Direction::Down);
    if (descend) {
      // O_NOFOLLOW: a directory swapped for a link after readdir is not entered.
      int fd = ::openat(::dirfd(current.dir.get()), name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DirPtr child = OpenFromFd(fd, path);
      // push_back() may relocate the elements, so current must not be used after this.
      stack.push_back({std::move(child), std::move(path)});
    }
  }

  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    callback(*it, Direction::Up);
  }
  return stoppedEarly;
}

}  // namespace orvlib::file::TreeVisitor
