#pragma once

// A bare connection to a service's SOCK_SEQPACKET socket, without any of the inter-process
// layer's protocol: for tests whose peer is raw or hostile (garbage, floods, a client that never
// reads).

#include <string>

namespace platform::testing {

// Connects to the socket at `path`. With `passCredentials` the kernel attaches this process's
// credentials to every packet, as the layer's own connections ask. The descriptor (close-on-exec,
// the caller closes it), or -1 with errno kept.
int connectSeqPacket(const std::string& path, bool passCredentials = true);

}  // namespace platform::testing
