#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/foundation/FileDescriptor.h"

namespace platform::keychain {

// Advisory lock on "<path>.lock", shared for reads and exclusive for changes. The lock file stays
// after the file it guards is deleted: removing it while another process waits on it would let
// two writers in.
class FileLock {
 public:
  FileLock(const std::string& path, bool exclusive)
      : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!fd_) return;
    while (::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return;
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }

 private:
  foundation::FileDescriptor fd_;
  bool ok_ = false;
};

}  // namespace platform::keychain
