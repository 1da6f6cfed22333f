/*
 * Hands an invocation on to the target only when the protocol declares its selector; otherwise it
 * throws before the target sees anything.
 */
#include "ipc/NSProtocolChecker.h"

#include "ipc/OrvaneDistantObject.h"

using platform::foundation::NSException;
using platform::foundation::NSInvalidArgumentException;
using platform::xpc::DistantInvocation;

void NSProtocolChecker::forwardInvocation(DistantInvocation& invocation) {
  // A null target is refused with the same exception as an undeclared selector.
  if (!protocol_ || !protocol_->operation(invocation.selector) || !target_)
    throw NSException(NSInvalidArgumentException,
                      "*** -[NSProtocolChecker forwardInvocation:]: " + invocation.selector +
                          " is not in the protocol");
  target_->forwardInvocation(invocation);
}
