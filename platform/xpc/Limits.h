#pragma once

// What one process of the layer holds for its peers (not for use outside platform/xpc):
// accepted connections per peer user.

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace platform::xpc::detail {

// One accepted connection of a peer user, held while the connection lives; nullptr when that
// user has the maximum already.
std::shared_ptr<void> takeConnectionSlot(uid_t uid);

}  // namespace platform::xpc::detail
