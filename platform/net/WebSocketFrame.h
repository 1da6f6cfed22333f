#pragma once

// The RFC 6455 wire format of the web-socket client: the opening handshake's key and accept
// value, client frames (always masked) and a decoder of server frames that reassembles
// fragmented messages, checks text as UTF-8 and enforces the largest message size. Bytes from
// the network reach only the decoder; it never reads past what it was given.

#include "platform/foundation/Data.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::net::websocket {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the client itself sends or reports.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::uint16_t kCloseAbnormal = 1006;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
std::string makeHandshakeKey();
// The Sec-WebSocket-Accept value a server must answer for `key`.
std::string acceptValueForKey(const std::string& key);

// One client frame, masked with `mask`.
foundation::Data encodeFrame(std::uint8_t opcode, const std::uint8_t* payload, std::size_t size,
                             const std::array<std::uint8_t, 4>& mask, bool fin = true);
// A client frame with a random mask.
foundation::Data encodeFrame(std::uint8_t opcode, const foundation::Data& payload);
// The payload of a close frame: the code (none for 1005) and the reason.
foundation::Data closePayload(std::uint16_t code, const foundation::Data& reason);

bool isValidUTF8(const std::uint8_t* data, std::size_t size);

// What the decoder makes of the server's frames.
struct Event {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Binary;
  foundation::Data payload;                  // the message, or the control frame's payload
  std::uint16_t closeCode = kCloseNoStatus;  // Close only
  foundation::Data closeReason;              // Close only
};

class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t maximumMessageSize) : maximum_(maximumMessageSize) {}

  // Takes the next bytes of the stream and appends every event they complete. False once the
  // stream broke the protocol (every later call too); failureCode() then names the close code to
  // send: 1002 protocol error, 1007 text that is not UTF-8, 1009 a message over the maximum.
  bool feed(const std::uint8_t* data, std::size_t size, std::vector<Event>& events);

  std::uint16_t failureCode() const { return failureCode_; }
  const std::string& failureReason() const { return failureReason_; }
  std::size_t maximumMessageSize() const { return maximum_; }
  void setMaximumMessageSize(std::size_t maximum) { maximum_ = maximum; }

 private:
  bool fail(std::uint16_t code, const char* reason);
  // Decodes one frame at the front of the buffer; 0 when incomplete, -1 on a fault, else the
  // bytes taken.
  long decodeOne(std::vector<Event>& events);

  std::size_t maximum_;
  foundation::Data buffer_;
  std::size_t offset_ = 0;  // bytes of buffer_ already decoded
  bool inMessage_ = false;
  std::uint8_t messageOpcode_ = 0;
  foundation::Data message_;
  std::uint16_t failureCode_ = 0;
  std::string failureReason_;
};

}  // namespace platform::net::websocket
