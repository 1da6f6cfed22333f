#pragma once

// The kernel's whole process table, read from /proc.

#include <cstddef>
#include <cstdint>

// One process record, 648 bytes as the product's readers expect.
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

// On success (0) *procList is a buffer the caller frees with free(), holding *procCount records;
// on failure an errno value and *procList stays null. procList must be non-null and point to
// null; procCount must be non-null (programming errors, stopped by assertions).
int GetBSDProcessList(kinfo_proc** procList, std::size_t* procCount);
