#pragma once

// A netlink socket of this layer (rtnetlink or generic netlink) on a descriptor it owns, with
// request/answer exchanges. Internal to platform/sys.

#include <cstdint>
#include <functional>
#include <span>

struct mnl_socket;
struct nlmsghdr;

namespace platform::sys::detail {

class NetlinkSocket {
 public:
  // Takes `fd` (a netlink socket) and binds it to `groups`. Throws std::system_error.
  NetlinkSocket(int fd, unsigned groups = 0);
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  int fd() const;
  unsigned portID() const;
  // A new sequence number for a request.
  std::uint32_t nextSequence() { return ++seq_; }

  // Sends the request (its sequence number set already) and hands every answer buffer to
  // `consume` until it answers false. Throws std::system_error on a socket failure.
  void exchange(const nlmsghdr* request,
                const std::function<bool(std::span<const std::uint8_t>)>& consume);

  // Reads one buffer without waiting; an empty span when none is waiting. Throws
  // std::system_error (ENOBUFS: messages were lost).
  std::span<const std::uint8_t> receiveNow();

 private:
  mnl_socket* nl_ = nullptr;
  std::uint32_t seq_ = 0;
  alignas(4) std::uint8_t buffer_[64 * 1024];
};

}  // namespace platform::sys::detail
