// The rtnetlink message reader on any bytes, read as one buffer and then again as a stream of
// change notifications on the same table. The primary index it answers must be a listed route's.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/sys/Rtnetlink.h"

using platform::sys::rtnetlink::Table;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Table table;
  std::vector<platform::sys::rtnetlink::Event> events;
  table.read(std::span<const std::uint8_t>(data, size), &events);
  table.read(std::span<const std::uint8_t>(data, size / 2), &events);
  const unsigned primary = table.primaryIndex();
  if (primary != 0) {
    bool found = false;
    for (const auto& r : table.defaultRoutes()) found = found || r.outputIndex == primary;
    if (!found) __builtin_trap();
  }
  return 0;
}
