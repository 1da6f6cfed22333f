#pragma once

// Packet input and output of the layer's sockets (not for use outside platform/xpc).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/FileDescriptor.h"

namespace platform::xpc::detail {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Sends the packets of one message; the descriptors go with the first. False with the reason
// (and errno kept) when the socket fails.
// Without `wait`, a full socket fails at once (errno EAGAIN).
bool sendPackets(int fd, const std::vector<platform::foundation::Data>& packets,
                 const std::vector<platform::foundation::FileDescriptor>& descriptors,
                 std::string* why, bool wait = true);

// Sends the bytes of one message cut into packets, each with its leading byte (see
// XPCMessage.h), straight from `bytes`; the descriptors go with the first packet. False with the
// reason (and errno kept) when the socket fails.
bool sendMessage(int fd, const platform::foundation::Data& bytes,
                 const std::vector<platform::foundation::FileDescriptor>& descriptors,
                 std::string* why);

enum class SendResult { Done, WouldBlock, Failed };

// Sends what is left of one message without ever waiting: from packet *packetsSent on, until the
// message is out (Done), the socket is full (WouldBlock; *packetsSent tells how far it went) or
// it fails (with the reason, errno kept). The descriptors go with the first packet.
SendResult sendMessageFrom(int fd, const platform::foundation::Data& bytes,
                           const std::vector<platform::foundation::FileDescriptor>& descriptors,
                           std::size_t* packetsSent, std::string* why);

enum class ReceiveResult { Packet, WouldBlock, Closed, Failed };

// Room for one packet, allocated once and reused (left uninitialised: only the bytes received
// are ever read).
class PacketBuffer {
 public:
  PacketBuffer();
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  void setSize(std::size_t size) { size_ = size; }
  static std::size_t capacity();

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// Receives one packet; without `wait` it never blocks (WouldBlock), with it it sleeps until a
// packet comes or the socket is shut down (Closed). Descriptors that came with it are appended;
// credentials are set when the sender's came along (SO_PASSCRED). Failed covers a truncated
// packet or control data, with the reason.
ReceiveResult receivePacket(int fd, PacketBuffer& packet,
                            std::vector<platform::foundation::FileDescriptor>& descriptors,
                            std::optional<PeerCredentials>* credentials, std::string* why,
                            bool wait = false);

// Waits until `fd` is readable or `wake` is signalled: true for fd, false for wake.
bool waitReadable(int fd, int wake);

platform::foundation::FileDescriptor makeWakeDescriptor();
void signalWake(int wake);

bool isSeqPacketSocket(int fd);

}  // namespace platform::xpc::detail
