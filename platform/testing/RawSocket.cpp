/*
 * Connects a Unix sequenced-packet socket to a path and hands the descriptor to the caller, who
 * closes it; on failure it answers -1 with errno set.
 */
#include "platform/testing/RawSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::testing {

int connectSeqPacket(const std::string& path, bool passCredentials) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison leaves room for the closing zero that the memcpy below copies too.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  int r = 0;
  if (passCredentials) r = ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  if (r == 0) {
    do {
      r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (r < 0 && errno == EINTR);
  }
  if (r != 0) {
    // close may change errno, so the error of setsockopt or connect is kept for the caller.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace platform::testing
