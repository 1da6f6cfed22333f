#pragma once

// The pidfd_open system call, in the lowest layer that needs it (process-exit sources); every
// other layer reaches it through platform::sys::pidfdOpen.

#include <sys/types.h>

namespace platform::dispatch {

// A pidfd for a process (close-on-exec), or -1 with errno set.
int pidfdOpen(pid_t pid);

}  // namespace platform::dispatch
