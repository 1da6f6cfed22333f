/*
 * Finds a program's path by trying its name in the folders of PATH and then in two fixed ones.
 */
#include "platform/testing/ProgramPath.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace platform::testing {

std::string programOnPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // With PATH unset the list starts with ':', and the empty first folder is skipped below.
  std::stringstream folders(std::string(path ? path : "") + ":/usr/sbin:/sbin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace platform::testing
