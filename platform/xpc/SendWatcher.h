#pragma once

// The layer's one thread that finishes sends a peer could not take at once (not for use outside
// platform/xpc). A connection whose socket is full queues what is left and registers here; the
// thread waits for room on every registered socket, sends on, and closes the connection of a
// peer that has taken nothing for longer than the slow-peer bound.

#include <memory>

namespace platform::xpc {
class XPCConnection;
}

namespace platform::xpc::detail {

void watchSends(const std::shared_ptr<XPCConnection>& connection);

}  // namespace platform::xpc::detail
