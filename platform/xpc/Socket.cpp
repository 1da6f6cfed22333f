/*
 * Moves messages over packet sockets, one sendmsg or recvmsg per packet, with file descriptors
 * travelling as control data of a message's first packet. sendPackets() takes packets already cut;
 * sendMessage() and sendMessageFrom() cut the bytes themselves and lead each packet with 1 while
 * more follow, 0 on the last. receivePacket() returns single packets and leaves joining them to
 * its caller. The wake functions wrap an eventfd that interrupts a poll. Nothing is shared between
 * calls; the caller keeps the socket and any send position.
 */
#include "platform/xpc/Socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/xpc/XPCMessage.h"

namespace platform::xpc::detail {

using platform::foundation::Data;
using platform::foundation::FileDescriptor;

namespace {

// Fills `control` with the SCM_RIGHTS message of `descriptors`.
void attachDescriptors(msghdr& msg, char* control, std::size_t room,
                       const std::vector<FileDescriptor>& descriptors) {
  // CMSG_SPACE counts the padding after the data, CMSG_LEN does not. With a 16-byte header, three
  // descriptors take 32 bytes of space but a cmsg_len of 28, from which the receiver works out the
  // count. Callers have checked that the list is not empty and fits.
  std::size_t length = CMSG_SPACE(sizeof(int) * descriptors.size());
  std::memset(control, 0, std::min(length, room));
  msg.msg_control = control;
  msg.msg_controllen = length;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
  int* out = reinterpret_cast<int*>(CMSG_DATA(c));
  for (std::size_t j = 0; j < descriptors.size(); ++j) out[j] = descriptors[j].get();
}

bool sendOne(int fd, msghdr& msg, std::string* why, bool wait = true) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
    // process.
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  return true;
}

constexpr std::size_t kControlRoom = CMSG_SPACE(sizeof(int) * kMaximumDescriptorsPerMessage);

}  // namespace

bool sendPackets(int fd, const std::vector<Data>& packets,
                 const std::vector<FileDescriptor>& descriptors, std::string* why, bool wait) {
  // The limit also keeps the descriptors within the fixed control buffer. errno is set because
  // callers look at it after a failure.
  if (descriptors.size() > kMaximumDescriptorsPerMessage) {
    if (why) *why = "too many descriptors";
    errno = EINVAL;
    return false;
  }
  alignas(cmsghdr) char control[kControlRoom];
  for (std::size_t i = 0; i < packets.size(); ++i) {
    iovec iov{const_cast<std::uint8_t*>(packets[i].data()), packets[i].size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (i == 0 && !descriptors.empty())
      attachDescriptors(msg, control, sizeof(control), descriptors);
    // Packets sent before a failure stay sent, and their number is not reported; sendMessageFrom()
    // is the one that can resume.
    if (!sendOne(fd, msg, why, wait)) return false;
  }
  return true;
}

bool sendMessage(int fd, const Data& bytes, const std::vector<FileDescriptor>& descriptors,
                 std::string* why) {
  if (descriptors.size() > kMaximumDescriptorsPerMessage) {
    if (why) *why = "too many descriptors";
    errno = EINVAL;
    return false;
  }
  alignas(cmsghdr) char control[kControlRoom];
  // One byte of each packet is taken by the leading byte.
  constexpr std::size_t chunk = kMaximumPacketSize - 1;
  std::size_t offset = 0;
  bool first = true;
  // The body runs once even for an empty message, which goes out as a lone leading byte 0. A
  // message of two chunks and one byte makes three packets, led by 1, 1 and 0.
  do {
    std::size_t n = std::min(chunk, bytes.size() - offset);
    std::uint8_t more = offset + n < bytes.size() ? 1 : 0;
    iovec iov[2] = {{&more, 1}, {const_cast<std::uint8_t*>(bytes.data()) + offset, n}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n > 0 ? 2 : 1;
    if (first && !descriptors.empty())
      attachDescriptors(msg, control, sizeof(control), descriptors);
    if (!sendOne(fd, msg, why)) return false;
    first = false;
    offset += n;
  } while (offset < bytes.size());
  return true;
}

SendResult sendMessageFrom(int fd, const Data& bytes,
                           const std::vector<FileDescriptor>& descriptors, std::size_t* packetsSent,
                           std::string* why) {
  if (descriptors.size() > kMaximumDescriptorsPerMessage) {
    if (why) *why = "too many descriptors";
    errno = EINVAL;
    return SendResult::Failed;
  }
  alignas(cmsghdr) char control[kControlRoom];
  constexpr std::size_t chunk = kMaximumPacketSize - 1;
  // Rounds up: exactly one chunk is one packet, a byte more is two. An empty message still needs
  // its one packet.
  const std::size_t packets = bytes.empty() ? 1 : (bytes.size() + chunk - 1) / chunk;
  while (*packetsSent < packets) {
    // The packet count alone gives the position, since all packets before the last carry a full
    // chunk. A resumed call must therefore pass the same bytes.
    const std::size_t offset = *packetsSent * chunk;
    std::size_t n = std::min(chunk, bytes.size() - offset);
    std::uint8_t more = *packetsSent + 1 < packets ? 1 : 0;
    iovec iov[2] = {{&more, 1}, {const_cast<std::uint8_t*>(bytes.data()) + offset, n}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n > 0 ? 2 : 1;
    // Still true on a retry when not even the first packet went out, so the descriptors are
    // attached again then, and not after it was sent.
    if (*packetsSent == 0 && !descriptors.empty())
      attachDescriptors(msg, control, sizeof(control), descriptors);
    ssize_t r;
    do {
      r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::WouldBlock;
      if (why) *why = std::strerror(errno);
      return SendResult::Failed;
    }
    // Counted only once the socket has taken the packet whole; a full socket takes none of it, so
    // the retry repeats nothing.
    ++*packetsSent;
  }
  return SendResult::Done;
}

PacketBuffer::PacketBuffer() : bytes_(new std::uint8_t[kMaximumPacketSize]) {}

std::size_t PacketBuffer::capacity() { return kMaximumPacketSize; }

ReceiveResult receivePacket(int fd, PacketBuffer& packet, std::vector<FileDescriptor>& descriptors,
                            std::optional<PeerCredentials>* credentials, std::string* why,
                            bool wait) {
  // A call that returns without a packet must not leave the previous one's size behind.
  packet.setSize(0);
  iovec iov{packet.data(), PacketBuffer::capacity()};
  // Room for both kinds of control data at once, so that a full set of descriptors is not cut
  // short by the credentials.
  alignas(cmsghdr) char
      control[CMSG_SPACE(sizeof(int) * kMaximumDescriptorsPerMessage) + CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    // Close-on-exec is set as the descriptors arrive; setting it later would let a concurrent fork
    // and exec inherit them.
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveResult::WouldBlock;
    if (why) *why = std::strerror(errno);
    // A reset is the peer going away, reported like an orderly end and not as a failure.
    return errno == ECONNRESET || errno == EPIPE ? ReceiveResult::Closed : ReceiveResult::Failed;
  }
  // Runs before the truncation check: descriptors that arrived are already open in this process
  // and need an owner even when the packet is refused.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      // The reverse of attachDescriptors(): (28 - 16) / 4 gives 3.
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
      for (std::size_t i = 0; i < count; ++i) descriptors.emplace_back(in[i]);
    } else if (c->cmsg_type == SCM_CREDENTIALS && credentials) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      *credentials = PeerCredentials{cred.pid, cred.uid, cred.gid};
    }
  }
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    if (why) *why = "packet too large";
    return ReceiveResult::Failed;
  }
  // A zero-length read is the peer's end: every packet of the layer has its header byte.
  if (n == 0) return ReceiveResult::Closed;
  packet.setSize(static_cast<std::size_t>(n));
  return ReceiveResult::Packet;
}

bool waitReadable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked first, so a wake wins when both are ready. The wake is not read here and stays
    // signalled.
    if (fds[1].revents) return false;
    // An ended or failed socket also counts as readable; the next receive tells which it is.
    if (fds[0].revents) return true;
  }
}

FileDescriptor makeWakeDescriptor() {
  // Non-blocking, so neither signalling nor draining the counter can hang a thread.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return FileDescriptor(fd);
}

void signalWake(int wake) {
  if (wake < 0) return;
  std::uint64_t one = 1;
  // Signals add up in the counter and one read clears them all. A write refused because the
  // counter is full loses nothing, as the descriptor is readable already.
  [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof(one));
}

bool isSeqPacketSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  // A descriptor that is no socket fails the query and gives false.
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
}

}  // namespace platform::xpc::detail
