#pragma once

// Passes to its target only the messages that a protocol declares; any other message raises
// NSInvalidArgumentException without reaching the target. The target is not owned: a checker
// must not outlive it.

#include <memory>

#include "platform/foundation/NSException.h"
#include "platform/xpc/DistantProtocol.h"

class OrvaneDistantObject;

class NSProtocolChecker {
 public:
  // protocol nullptr: a protocol the process does not know; every message is refused.
  NSProtocolChecker(OrvaneDistantObject* target,
                    std::shared_ptr<const platform::xpc::DistantProtocol> protocol)
      : target_(target), protocol_(std::move(protocol)) {}

  OrvaneDistantObject* target() const { return target_; }
  const std::shared_ptr<const platform::xpc::DistantProtocol>& protocol() const {
    return protocol_;
  }

  void forwardInvocation(platform::xpc::DistantInvocation& invocation);

 private:
  OrvaneDistantObject* target_;
  std::shared_ptr<const platform::xpc::DistantProtocol> protocol_;
};
