#pragma once

// Packet input and output of the layer's sockets (not for use outside platform/xpc).

#include <sys/types.h>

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
bool sendPackets(int fd, const std::vector<platform::foundation::Data>& packets,
                 const std::vector<platform::foundation::FileDescriptor>& descriptors,
                 std::string* why);

enum class ReceiveResult { Packet, WouldBlock, Closed, Failed };

// Receives one packet without blocking. Descriptors that came with it are appended; credentials
// are set when the sender's came along (SO_PASSCRED). Failed covers a truncated packet or
// control data, with the reason.
ReceiveResult receivePacket(int fd, platform::foundation::Data& packet,
                            std::vector<platform::foundation::FileDescriptor>& descriptors,
                            std::optional<PeerCredentials>* credentials, std::string* why);

// Waits until `fd` is readable or `wake` is signalled: true for fd, false for wake.
bool waitReadable(int fd, int wake);

platform::foundation::FileDescriptor makeWakeDescriptor();
void signalWake(int wake);

bool isSeqPacketSocket(int fd);

}  // namespace platform::xpc::detail
