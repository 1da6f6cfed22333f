/*
 * Wraps a netlink descriptor in a libmnl socket and offers blocking exchanges and non-blocking
 * reads. Both ways of reading fill the same member buffer, so a span is valid only until the next
 * read and one object must not be read from two threads at once.
 */
#include "platform/sys/Netlink.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::sys::detail {

NetlinkSocket::NetlinkSocket(int fd, unsigned groups) {
  nl_ = mnl_socket_fdopen(fd);
  if (nl_ == nullptr) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "netlink socket");
  }
  if (mnl_socket_bind(nl_, groups, MNL_SOCKET_AUTOPID) < 0) {
    const int e = errno;
    // This closes the descriptor as well; the destructor does not run for a constructor that
    // throws.
    mnl_socket_close(nl_);
    throw std::system_error(e, std::generic_category(), "netlink bind");
  }
  // Answers of a large dump arrive faster than a loaded machine reads them.
  const int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

NetlinkSocket::~NetlinkSocket() { mnl_socket_close(nl_); }

int NetlinkSocket::fd() const { return mnl_socket_get_fd(nl_); }
unsigned NetlinkSocket::portID() const { return mnl_socket_get_portid(nl_); }

void NetlinkSocket::exchange(const nlmsghdr* request,
                             const std::function<bool(std::span<const std::uint8_t>)>& consume) {
  if (mnl_socket_sendto(nl_, request, request->nlmsg_len) < 0) {
    throw std::system_error(errno, std::generic_category(), "netlink send");
  }
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl_, buffer_, sizeof buffer_);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "netlink receive");
    }
    // The consumer has to recognise the end of the answer, since one more receive would block with
    // nothing left to come.
    if (!consume({buffer_, static_cast<std::size_t>(n)})) return;
  }
}

std::span<const std::uint8_t> NetlinkSocket::receiveNow() {
  for (;;) {
    const ssize_t n = ::recv(fd(), buffer_, sizeof buffer_, MSG_DONTWAIT);
    if (n >= 0) return {buffer_, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    // Nothing waiting is a normal result here, whereas other errors such as ENOBUFS reach the
    // caller as exceptions.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    throw std::system_error(errno, std::generic_category(), "netlink receive");
  }
}

}  // namespace platform::sys::detail
