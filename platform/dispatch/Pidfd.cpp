#include "platform/dispatch/Pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform::dispatch {

int pidfdOpen(pid_t pid) {
  // A pidfd is always close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace platform::dispatch
