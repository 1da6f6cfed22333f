#include "platform/testing/TempRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/sys/Paths.h"

namespace platform::testing {
namespace {

// Where the roots of this process are made: $TMPDIR (or /tmp) as it was when no root was alive,
// so that a root made inside another's lifetime is not made in that one's temporary folder.
struct Base {
  std::mutex m;
  int rootsAlive = 0;
  std::string folder;
};

Base& base() {
  static Base& b = *new Base();
  return b;
}

std::string takeBase() {
  Base& b = base();
  std::lock_guard lock(b.m);
  if (b.rootsAlive++ == 0) {
    const char* tmp = std::getenv("TMPDIR");
    b.folder = (tmp && *tmp) ? tmp : "/tmp";
  }
  return b.folder;
}

void releaseBase() {
  Base& b = base();
  std::lock_guard lock(b.m);
  --b.rootsAlive;
}

// Roots that ended while no root was left to go back to. Work a test leaves queued (a
// registration that observes notifications, a settings read) may still build paths after its
// root ended; the prefix stays on the ended root, never the real "/", and what such work makes
// there again is removed when the process exits.
struct Spent {
  std::mutex m;
  std::vector<std::string> roots;
};

Spent& spent() {
  static Spent& s = *new Spent();
  return s;
}

bool isSpentRoot(const std::string& folder) {
  Spent& s = spent();
  std::lock_guard lock(s.m);
  return std::find(s.roots.begin(), s.roots.end(), folder) != s.roots.end();
}

void removeSpentRoots() {
  Spent& s = spent();
  std::vector<std::string> roots;
  {
    std::lock_guard lock(s.m);
    roots = s.roots;
  }
  for (const auto& folder : roots) removeTree(folder);
}

// Registered before main, so that it runs after the destructors of what the process made later
// (a service that posts its end, a center that logs): exit handlers run in reverse order.
[[maybe_unused]] const int kSpentRootsCleanup = std::atexit(removeSpentRoots);

void keepAsSpentRoot(const std::string& folder) {
  Spent& s = spent();
  {
    std::lock_guard lock(s.m);
    s.roots.push_back(folder);
  }
  ::setenv(sys::kRootEnvironmentVariable, folder.c_str(), 1);
  sys::setRootForTesting(folder);
}

std::filesystem::path makeTemporaryFolder(const std::string& base, const std::string& prefix) {
  std::string templ = base + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data()))
    throw std::system_error(errno, std::generic_category(), "mkdtemp in " + base);
  // Resolve links in the base (e.g. a /tmp that is a link) so paths compare as the kernel sees
  // them.
  return std::filesystem::canonical(buffer.data());
}

void checkAbsolute(std::string_view p) {
  if (p.empty() || p.front() != '/')
    throw std::invalid_argument("TempRoot needs an absolute path, got \"" + std::string(p) + "\"");
}

}  // namespace

TempRoot::TempRoot() {
  const std::string folder = takeBase();
  try {
    root_ = makeTemporaryFolder(folder, "orvane-root");
    temporary_ = makeTemporaryFolder(folder, "orvane-tmp");
  } catch (...) {
    if (!root_.empty()) removeTree(root_);
    releaseBase();
    throw;
  }
  // Like /tmp: programs a test runs as another user write there too.
  ::chmod(temporary_.c_str(), 01777);
  if (const char* previous = std::getenv(sys::kRootEnvironmentVariable))
    previousEnvironment_ = previous;
  if (const char* previous = std::getenv("TMPDIR")) previousTemporaryDirectory_ = previous;
  ::setenv(sys::kRootEnvironmentVariable, root_.c_str(), 1);
  ::setenv("TMPDIR", temporary_.c_str(), 1);
  sys::setRootForTesting(root_.string());
}

TempRoot::~TempRoot() {
  if (previousEnvironment_ && !isSpentRoot(*previousEnvironment_)) {
    ::setenv(sys::kRootEnvironmentVariable, previousEnvironment_->c_str(), 1);
    sys::setRootForTesting(*previousEnvironment_);
  } else {
    keepAsSpentRoot(root_.string());
  }
  if (previousTemporaryDirectory_)
    ::setenv("TMPDIR", previousTemporaryDirectory_->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  for (const auto& folder : {root_, temporary_})
    if (!removeTree(folder))
      std::fprintf(stderr, "TempRoot: could not remove %s completely\n", folder.c_str());
  releaseBase();
}

std::filesystem::path TempRoot::path(std::string_view absolutePath) const {
  checkAbsolute(absolutePath);
  return root_.string() + std::filesystem::path(absolutePath).lexically_normal().string();
}

std::filesystem::path TempRoot::writeFile(std::string_view absolutePath, std::string_view contents,
                                          mode_t mode) const {
  std::filesystem::path file = path(absolutePath);
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("TempRoot: cannot write " + file.string());
  }
  if (::chmod(file.c_str(), mode) != 0)
    throw std::system_error(errno, std::generic_category(), "chmod " + file.string());
  return file;
}

std::filesystem::path TempRoot::makeDirectory(std::string_view absolutePath, mode_t mode) const {
  std::filesystem::path dir = path(absolutePath);
  std::filesystem::create_directories(dir);
  if (::chmod(dir.c_str(), mode) != 0)
    throw std::system_error(errno, std::generic_category(), "chmod " + dir.string());
  return dir;
}

std::optional<std::string> TempRoot::readFile(std::string_view absolutePath) const {
  std::ifstream in(path(absolutePath), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool removeTree(const std::filesystem::path& tree) {
  struct stat st {};
  if (::lstat(tree.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    // Rights first: a folder without write or search rights cannot be emptied.
    ::chmod(tree.c_str(), 0700);
    std::error_code ec;
    std::vector<std::filesystem::path> children;
    for (std::filesystem::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
      children.push_back(it->path());
    bool ok = !ec;
    for (const auto& child : children) ok = removeTree(child) && ok;
    return ::rmdir(tree.c_str()) == 0 && ok;
  }
  return ::unlink(tree.c_str()) == 0;
}

}  // namespace platform::testing
