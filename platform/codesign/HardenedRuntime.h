#pragma once

// The hardened runtime on Linux: code signed with kCodeFlagRuntime promises to run nothing but
// its own signed code and the system's libraries, and to let no debugger in.
//
// - At start (every program of the build links the start hook, cmake/Orvane.cmake), a program
//   whose own signature carries the flag refuses to run with LD_PRELOAD, LD_AUDIT or
//   LD_LIBRARY_PATH set, and marks itself not dumpable (PR_SET_DUMPABLE 0), which also keeps
//   ptrace and /proc inspection by processes of the same user out.
// - A dynamic check of such a process (checkValidity of a Code) refuses it while it is traced
//   (TracerPid in /proc/<pid>/status) or while it maps executable memory that is neither its
//   own checked image, a system library (root-owned, not writable by others, in /usr/lib, /lib,
//   /lib64, /lib32, /usr/lib64, /usr/lib32 or /usr/libexec), nor a file signed by the same team
//   (/proc/<pid>/maps). Anonymous executable memory is refused too.

#include <sys/types.h>

#include <string>

#include "platform/codesign/Status.h"

namespace platform::codesign {

// The variables of the dynamic loader that a hardened program refuses to start with.
inline constexpr const char* kRefusedLoaderVariables[] = {"LD_PRELOAD", "LD_AUDIT",
                                                          "LD_LIBRARY_PATH"};

// Run at the start of every program: for a program signed with the hardened runtime, refuses
// (message on standard error, exit status 126) to run with a refused loader variable set, then
// marks the process not dumpable. Does nothing for other programs.
void enforceHardenedRuntimeAtStart();

// True when `path` (as /proc/<pid>/maps names it) is a library of the system: in a system
// library folder, owned by root and not writable by group or others.
bool isSystemLibrary(const std::string& path);

namespace detail {
// The TracerPid of a process (0: not traced); -1 when it cannot be read.
long tracerOf(pid_t pid);
}  // namespace detail

}  // namespace platform::codesign
