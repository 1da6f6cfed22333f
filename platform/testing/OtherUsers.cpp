/*
 * Puts a copy of a program where another user can reach and run it. The folders above the test's
 * root are only checked, before anything is written. The copy and the folders up to the root are
 * then opened with chmod.
 */
#include "platform/testing/OtherUsers.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace platform::testing {

std::optional<std::filesystem::path> copyProgramForOtherUsers(const TempRoot& root,
                                                              const std::string& program,
                                                              std::string_view absolutePath,
                                                              std::string* why) {
  namespace fs = std::filesystem;
  // Passing through a folder needs its execute bit: a parent of mode 0700 has S_IXOTH clear and
  // ends the walk with nullopt.
  for (fs::path folder = root.root().parent_path();; folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      if (why) *why = folder.string() + " (above the test's root) is closed to other users";
      return std::nullopt;
    }
    if (folder == folder.root_path()) break;
  }
  const fs::path copy = root.path(absolutePath);
  fs::create_directories(copy.parent_path());
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  // Modes are set explicitly because new folders follow the umask: with 077 they would be 0700.
  for (fs::path p = copy;; p = p.parent_path()) {
    if (::chmod(p.c_str(), 0755) != 0)
      throw std::system_error(errno, std::generic_category(), "chmod " + p.string());
    if (p == root.root() || p == p.root_path()) break;
  }
  return copy;
}

}  // namespace platform::testing
