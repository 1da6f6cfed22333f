#pragma once

// Errors of the XPC layer: the platform's NSCocoaErrorDomain codes for connection failures, as
// the error handlers of remote proxies receive them.

#include <cstdint>
#include <string>

#include "platform/foundation/Error.h"

namespace platform::xpc {

// The peer went away; a connection made by service name can be used again.
inline constexpr std::int64_t NSXPCConnectionInterrupted = 4097;
// The connection cannot be used again (invalidated, endpoint gone, protocol error).
inline constexpr std::int64_t NSXPCConnectionInvalid = 4099;
// The reply could not be decoded, or the exported object dropped its reply block.
inline constexpr std::int64_t NSXPCConnectionReplyInvalid = 4101;

// The error for one of the codes above, with a description naming the service where known.
platform::foundation::Error connectionError(std::int64_t code, const std::string& serviceName = {});

}  // namespace platform::xpc
