/*
 * At startup, reads the runtime flag from the program's own embedded signature and, if it is set,
 * either exits over a loader variable or turns dumping off. The other two functions answer
 * separate questions, about a library's path and file and about a process's tracer, and share no
 * state with the startup step.
 */
#include "platform/codesign/HardenedRuntime.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/codesign/CodeDirectory.h"

namespace platform::codesign {

namespace {

// A file that cannot be opened or carries no well-formed signature answers false, and the program
// then starts as an ordinary one.
bool signedWithRuntime() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  EmbeddedSignature sig;
  bool hardened = readEmbeddedSignature(fd, &sig) == ReadResult::Signed &&
                  (sig.codeDirectory.flags & kCodeFlagRuntime) != 0;
  ::close(fd);
  return hardened;
}

}  // namespace

void enforceHardenedRuntimeAtStart() {
  if (!signedWithRuntime()) return;
  for (const char* name : kRefusedLoaderVariables) {
    // Presence alone counts, so a variable set to an empty text is refused too.
    if (std::getenv(name)) {
      char exe[4096];
      // readlink adds no terminator, so one byte of the buffer is held back for it.
      ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
      exe[n > 0 ? n : 0] = '\0';
      std::fprintf(stderr,
                   "%s: refusing to start: %s is set, and this program runs with the hardened "
                   "runtime\n",
                   exe, name);
      ::_exit(126);
    }
  }
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool isSystemLibrary(const std::string& path) {
  static const char* const kFolders[] = {"/usr/lib/",   "/lib/",       "/lib64/",      "/lib32/",
                                         "/usr/lib64/", "/usr/lib32/", "/usr/libexec/"};
  bool inFolder = false;
  for (const char* folder : kFolders) {
    // The trailing slash in each folder name matters: without it, "/lib" would also match
    // "/library/x.so".
    if (path.rfind(folder, 0) == 0) inFolder = true;
  }
  // No way out of the folder through "..".
  if (!inFolder || path.find("/../") != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace detail {

long tracerOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      // The label is 10 characters long, and strtol skips the tab after it.
      return std::strtol(line.c_str() + 10, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace detail

}  // namespace platform::codesign
