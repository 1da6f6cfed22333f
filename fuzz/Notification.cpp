// The distributed-notification datagram reader on any bytes; what it reads it must write again.

#include <cstddef>
#include <cstdint>

#include "platform/notify/DistributedNotificationCenter.h"

using platform::notify::DistributedNotificationCenter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::foundation::Data bytes(data, data + size);
  if (auto n = DistributedNotificationCenter::decode(bytes)) {
    if (auto again = DistributedNotificationCenter::encode(*n)) {
      if (!DistributedNotificationCenter::decode(*again)) __builtin_trap();
    }
  }
  return 0;
}
