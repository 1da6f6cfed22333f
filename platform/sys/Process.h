#pragma once

// The process table and the facts of one process, as Linux keeps them under /proc: the parent,
// the real and effective ids, the command name, the start time, the executable and the
// arguments; the boot time; and pidfds. Every other layer asks here instead of reading /proc.
//
// /proc is the host's: the root prefix does not apply to it. Failures are errno values.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::sys {

// One process as /proc/<pid>/stat and /proc/<pid>/status give it.
struct ProcessRecord {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;   // real
  uid_t euid = 0;  // effective
  gid_t gid = 0;
  gid_t egid = 0;
  std::string name;  // the command name (may hold blanks and parentheses)
  // Clock ticks after boot (field 22 of stat); with bootTime() and clockTicksPerSecond() a date.
  std::uint64_t startTicks = 0;
};

// The record of a running process. Its folder is opened once, so every file read belongs to the
// same process even if the pid is reused meanwhile. Nothing (with *error set: ESRCH for no such
// process, another errno when it cannot be read, EINVAL for a malformed file) on failure.
std::optional<ProcessRecord> processRecord(pid_t pid, int* error = nullptr);

// The start time alone (clock ticks after boot); nothing when there is no such process.
std::optional<std::uint64_t> processStartTicks(pid_t pid);

// The pids of every process now in /proc, ascending; nothing (with *error) when /proc cannot
// be listed.
std::optional<std::vector<pid_t>> processIdentifiers(int* error = nullptr);

// The executable a process runs (the target of /proc/<pid>/exe); nothing when unreadable.
std::optional<std::string> executablePath(pid_t pid);

// The arguments of a process (its argv, the program name first): the zero-terminated pieces of
// /proc/<pid>/cmdline; an unterminated last piece is left out. Nothing (with *error) on failure.
std::optional<std::vector<std::string>> processArguments(pid_t pid, int* error = nullptr);

// The last boot, in whole seconds after 1970 ("btime" of /proc/stat); nothing when unreadable.
std::optional<std::int64_t> bootTime();

// Clock ticks per second of the start times.
double clockTicksPerSecond();

// A pidfd for a process (close-on-exec), or -1 with errno set.
int pidfdOpen(pid_t pid);

// Whether the process of a pidfd has ended (its pidfd is readable); false while it runs. One
// poll, no /proc read.
bool pidfdExited(int pidfd);

// What tells whether another process could be under someone else's control right now: its
// tracer, whether it is stopped, and whether it is dumpable (a process that is not dumpable can
// be attached to only with CAP_SYS_PTRACE).
struct ProcessControl {
  pid_t tracer = 0;      // TracerPid; 0 when not traced
  bool stopped = false;  // state T (stopped) or t (stopped by its tracer)
  uid_t euid = 0;        // effective user
  // Known only for a process whose effective user is not root: the kernel gives the files of a
  // process's /proc folder to root while it is not dumpable, and to its effective user while it
  // is. For
  // root's processes this is false (only root may attach to them anyway).
  bool dumpable = false;
};
std::optional<ProcessControl> processControl(pid_t pid, int* error = nullptr);

// One record of the kernel's process table in the layout the product's readers expect (648
// bytes), filled from processRecord(): effective ids, start time in ticks, the command name.
struct kinfo_proc {
  std::int32_t p_pid;
  std::int32_t p_ppid;
  std::uint32_t p_uid;        // effective user id
  std::uint32_t p_gid;        // effective group id
  std::uint64_t p_starttime;  // clock ticks after boot
  char p_comm[32];            // the command name, NUL-terminated
  char p_reserved[648 - 56];
};
static_assert(sizeof(kinfo_proc) == 648);

// The table record of a process record.
kinfo_proc tableRecord(const ProcessRecord& record);

// Reads a small file of /proc (or any file) whole; nothing with *error set on failure.
// `dirfd` may be AT_FDCWD.
std::optional<std::string> readProcFile(int dirfd, const char* name, int* error = nullptr);

}  // namespace platform::sys
