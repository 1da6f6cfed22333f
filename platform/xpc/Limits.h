#pragma once

// What one process of the layer holds for its peers (not for use outside platform/xpc):
// accepted connections per peer user, and the bytes of unfinished messages.

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace platform::xpc::detail {

// One accepted connection of a peer user, held while the connection lives; nullptr when that
// user has the maximum already.
std::shared_ptr<void> takeConnectionSlot(uid_t uid);

// The bytes one reader holds of a message of more than one packet (from its first packet to the
// message's handling), counted against the process's bound; given back when released or gone.
class BufferedBytes {
 public:
  BufferedBytes() = default;
  ~BufferedBytes() { release(); }
  BufferedBytes(const BufferedBytes&) = delete;
  BufferedBytes& operator=(const BufferedBytes&) = delete;

  // False, taking nothing, when the process would hold more than its bound.
  bool take(std::size_t bytes);
  void release();

 private:
  std::size_t held_ = 0;
};

// What all readers of the process hold now.
std::size_t processBufferedBytes();

}  // namespace platform::xpc::detail
