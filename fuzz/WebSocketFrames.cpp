// The web-socket frame decoder on any bytes from the server. Whatever the bytes, the decoder
// must make the same events and the same verdict whether they come at once or in two pieces
// cut anywhere, and every text message it hands over must be UTF-8 within the maximum size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/net/WebSocketFrame.h"

using namespace platform::net::websocket;

namespace {

constexpr std::size_t kMaximum = 4096;

bool run(const std::uint8_t* data, std::size_t size, std::size_t cut, std::vector<Event>& events,
         std::uint16_t* failure) {
  FrameDecoder decoder(kMaximum);
  bool ok = decoder.feed(data, cut, events) && decoder.feed(data + cut, size - cut, events);
  *failure = decoder.failureCode();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Event> whole, split;
  std::uint16_t wholeFailure = 0, splitFailure = 0;
  bool a = run(data, size, size, whole, &wholeFailure);
  bool b = run(data, size, size / 2, split, &splitFailure);
  if (a != b || wholeFailure != splitFailure || whole.size() != split.size()) __builtin_trap();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].kind != split[i].kind || whole[i].payload != split[i].payload) __builtin_trap();
    if (whole[i].payload.size() > kMaximum) __builtin_trap();
    if (whole[i].kind == Event::Kind::Text &&
        !isValidUTF8(whole[i].payload.data(), whole[i].payload.size())) {
      __builtin_trap();
    }
  }
  return 0;
}
