/*
 * Opens, probes and shuts down IPv4 TCP sockets. The listener and the port picker share the
 * address built by loopback, and loopbackAccepts is a connectToHost whose socket is closed at
 * once. A returned descriptor belongs to the caller, while failure paths close their own.
 */
#include "platform/sys/Loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace platform::sys {

namespace {

// Gives the port in host byte order, or -1 for other address families, which equals no real port.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int listenOnLoopback(std::uint16_t port, std::uint16_t* chosen, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(port);
  socklen_t length = sizeof address;
  // getsockname overwrites address with the bound one, so a requested port 0 has become the real
  // port by the time it is reported.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  if (chosen) *chosen = ntohs(address.sin_port);
  return fd;
}

int connectToHost(const std::string& host, int port) {
  if (port <= 0 || port > 65535) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes only numeric addresses, so "localhost" is mapped by hand and other names end
  // in -1 without a resolver call.
  const std::string ip = host == "localhost" ? "127.0.0.1" : host;
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  // Binding to port 0 makes the kernel assign a port, which must be read before the close gives it
  // up.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool loopbackAccepts(std::uint16_t port) {
  const int fd = connectToHost("127.0.0.1", port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void shutdownConnection(int localPort, int remotePort) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return;
  while (dirent* entry = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." do not parse as whole numbers and drop out here, as does the descriptor of this
    // directory scan.
    if (*end != '\0' || fd == dirfd(fds)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    // Files, listeners and unconnected sockets fail one of these calls and are skipped.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    // When both ends of a connection are in this process, the other end has the two ports swapped,
    // so only the named side matches. The descriptor stays open and its owner still has to close
    // it.
    if (portOf(local) == localPort && portOf(peer) == remotePort) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
  }
  closedir(fds);
}

}  // namespace platform::sys
