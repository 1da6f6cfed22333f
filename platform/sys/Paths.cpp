/*
 * Turns absolute system paths into host paths under one root folder. path() normalises its
 * argument, asks root() for the prefix and joins the two; runtimeDirectory() builds on path() and
 * creates the folder it names. The root is worked out anew on each call, so a changed override or
 * environment affects later calls, not strings already returned.
 */
#include "platform/sys/Paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace platform::sys {
namespace {

std::mutex gOverrideMutex;
// Read by every thread that builds a path, also while the process exits: never destroyed.
std::optional<std::string>& gOverride = *new std::optional<std::string>();

// A relative value is resolved against the current directory. "/tmp/t/../r/" becomes "/tmp/r", so
// path() can append text that starts with a slash.
std::string normaliseRoot(std::string value) {
  if (value.empty()) return "/";
  std::filesystem::path p = std::filesystem::absolute(value).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string root() {
  {
    std::lock_guard lock(gOverrideMutex);
    if (gOverride) return normaliseRoot(*gOverride);
  }
  const char* env = std::getenv(kRootEnvironmentVariable);
  return normaliseRoot(env ? env : "");
}

void setRootForTesting(std::optional<std::string> newRoot) {
  std::lock_guard lock(gOverrideMutex);
  gOverride = std::move(newRoot);
}

std::string path(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  // lexically_normal drops ".." directly after the root directory, so "/../x" stays "/x".
  std::string normal = std::filesystem::path(absolutePath).lexically_normal().string();
  std::string prefix = root();
  // Joining with "/" would give "//var" instead of "/var".
  if (prefix == "/") return normal;
  return prefix + normal;
}

std::string runtimeDirectory() {
  std::string dir = path("/var/run/orvane");
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return dir;
  std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  std::filesystem::create_directories(parent);
  // EEXIST is let through because another process may have made the folder since the first check;
  // the test below then rejects anything there that is not a folder.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno != EEXIST)
      throw std::filesystem::filesystem_error("cannot create the runtime directory", dir,
                                              std::error_code(errno, std::generic_category()));
  } else {
    ::chmod(dir.c_str(), 0755);  // the umask must not narrow what other processes may reach
  }
  if (!std::filesystem::is_directory(dir, ec))
    throw std::filesystem::filesystem_error("the runtime directory is not a folder", dir,
                                            std::make_error_code(std::errc::not_a_directory));
  return dir;
}

}  // namespace platform::sys
