// The server-sent-events parser on any bytes from the push server. The events and the verdict
// must not depend on how the stream is cut into pieces: all at once and byte by byte agree.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/net/EventStream.h"

using platform::net::EventStreamParser;
using platform::net::ServerSentEvent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EventStreamParser whole(4096), bytes(4096);
  std::vector<ServerSentEvent> a, b;
  bool okWhole = whole.feed(data, size, a);
  bool okBytes = true;
  for (std::size_t i = 0; i < size && okBytes; ++i) okBytes = bytes.feed(data + i, 1, b);
  if (okWhole != okBytes || a.size() != b.size()) __builtin_trap();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].data != b[i].data || a[i].lastEventId != b[i].lastEventId) {
      __builtin_trap();
    }
    if (a[i].data.size() > 4096) __builtin_trap();
  }
  if (whole.comments() != bytes.comments() || whole.reconnectionTime() != bytes.reconnectionTime())
    __builtin_trap();
  return 0;
}
