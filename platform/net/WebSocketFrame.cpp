/*
 * Builds the bytes a web-socket client sends and turns the bytes it receives into events. The
 * handshake and encoding functions keep no state, while a FrameDecoder belongs to one connection
 * and must be fed its bytes in order. feed() appends to a buffer and calls decodeOne() until a
 * frame is incomplete or broken; data frames collect in message_ until the final one, and control
 * frames become events at once. The first fault is final: fail() stores its code and drops what
 * was buffered.
 */
#include "platform/net/WebSocketFrame.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace platform::net::websocket {

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  // Four characters for each started group of three bytes, and one for the NUL that
  // EVP_EncodeBlock writes. 16 bytes need 4 * 6 + 1 = 25; the call returns 24, and the resize
  // drops the NUL.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::array<std::uint8_t, 4> randomMask() {
  std::array<std::uint8_t, 4> mask{};
  RAND_bytes(mask.data(), static_cast<int>(mask.size()));
  return mask;
}

// 1005 and 1006 are refused because they only describe a close locally and must not travel in a
// frame. 3000 to 4999 is left to libraries and applications.
bool validCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) {
    return true;
  }
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string makeHandshakeKey() {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  return base64(nonce, sizeof nonce);
}

std::string acceptValueForKey(const std::string& key) {
  // The key is hashed as its Base64 text, not decoded first. The 20-byte digest gives 28
  // characters.
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64(digest, sizeof digest);
}

foundation::Data encodeFrame(std::uint8_t opcode, const std::uint8_t* payload, std::size_t size,
                             const std::array<std::uint8_t, 4>& mask, bool fin) {
  foundation::Data out;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
  out.reserve(size + 14);
  out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
  // Lengths must take the shortest form, high byte first. 125 fits the second byte itself; 300 is
  // written as 126, then 0x01 0x2C; 65536 needs 127 and eight bytes. The 0x80 in each case is the
  // mask bit.
  if (size < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | size));
  } else if (size <= 0xFFFF) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> shift));
    }
  }
  out.insert(out.end(), mask.begin(), mask.end());
  for (std::size_t i = 0; i < size; ++i) {
    // The mask starts again at its first byte for each frame. XOR undoes itself, so the receiver
    // applies the same step.
    out.push_back(payload[i] ^ mask[i % 4]);
  }
  return out;
}

foundation::Data encodeFrame(std::uint8_t opcode, const foundation::Data& payload) {
  return encodeFrame(opcode, payload.data(), payload.size(), randomMask());
}

foundation::Data closePayload(std::uint16_t code, const foundation::Data& reason) {
  foundation::Data out;
  // 1005 means that no status was given, so the payload stays empty and the reason is dropped with
  // it.
  if (code == kCloseNoStatus) {
    return out;
  }
  out.push_back(static_cast<std::uint8_t>(code >> 8));
  out.push_back(static_cast<std::uint8_t>(code));
  // A control frame carries at most 125 bytes.
  out.insert(out.end(), reason.begin(), reason.begin() + std::min<std::size_t>(reason.size(), 123));
  return out;
}

// The lead byte gives the count of continuation bytes, and the decoded value is then checked
// against the range for that length. A character cut off at the end counts as invalid, so pass
// whole text, not a fragment. Empty input is valid.
bool isValidUTF8(const std::uint8_t* s, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Keeps s[i + k] inside the input: with 2 bytes left and extra = 2, the third byte is not
    // there.
    if (size - i <= extra) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// feed() takes a non-zero failureCode_ as the mark of a broken stream, so code must not be 0.
bool FrameDecoder::fail(std::uint16_t code, const char* reason) {
  failureCode_ = code;
  failureReason_ = reason;
  buffer_.clear();
  offset_ = 0;
  message_.clear();
  return false;
}

bool FrameDecoder::feed(const std::uint8_t* data, std::size_t size, std::vector<Event>& events) {
  if (failureCode_ != 0) {
    return false;
  }
  buffer_.insert(buffer_.end(), data, data + size);
  for (;;) {
    // A fault ends the loop, but events completed earlier in this call stay in the caller's
    // vector.
    long taken = decodeOne(events);
    if (taken < 0) {
      return false;
    }
    if (taken == 0) {
      break;
    }
    offset_ += static_cast<std::size_t>(taken);
  }
  // Decoded bytes are erased once after the loop, not per frame, so the tail moves only once. An
  // incomplete frame stays at the front for the next call.
  if (offset_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(offset_));
    offset_ = 0;
  }
  return true;
}

// Returning 0 leaves the decoder unchanged, so the header is simply parsed again when more bytes
// arrive. inMessage_ and message_ may therefore change only once the whole payload is present.
long FrameDecoder::decodeOne(std::vector<Event>& events) {
  const std::uint8_t* p = buffer_.data() + offset_;
  const std::size_t available = buffer_.size() - offset_;
  if (available < 2) {
    return 0;
  }
  const bool fin = (p[0] & 0x80) != 0;
  const std::uint8_t opcode = p[0] & 0x0F;
  if ((p[0] & 0x70) != 0) {
    fail(kCloseProtocolError, "reserved bits set");
    return -1;
  }
  if ((p[1] & 0x80) != 0) {
    fail(kCloseProtocolError, "masked frame from the server");
    return -1;
  }
  std::uint64_t length = p[1] & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    if (available < 4) {
      return 0;
    }
    length = (static_cast<std::uint64_t>(p[2]) << 8) | p[3];
    header = 4;
    // 126 is the first length that needs the two-byte form, just as 65536 is the first for eight
    // bytes.
    if (length < 126) {
      fail(kCloseProtocolError, "length not in its shortest form");
      return -1;
    }
  } else if (length == 127) {
    if (available < 10) {
      return 0;
    }
    length = 0;
    for (int i = 2; i < 10; ++i) {
      length = (length << 8) | p[i];
    }
    header = 10;
    if (length >> 63) {
      fail(kCloseProtocolError, "length with the top bit set");
      return -1;
    }
    if (length <= 0xFFFF) {
      fail(kCloseProtocolError, "length not in its shortest form");
      return -1;
    }
  }
  // Control frames may arrive between the fragments of a message, so their path leaves inMessage_
  // and message_ alone.
  const bool control = (opcode & 0x08) != 0;
  if (control) {
    if (!fin || length > 125) {
      fail(kCloseProtocolError, "fragmented or long control frame");
      return -1;
    }
    if (opcode != kClose && opcode != kPing && opcode != kPong) {
      fail(kCloseProtocolError, "unknown control opcode");
      return -1;
    }
  } else {
    if (opcode != kContinuation && opcode != kText && opcode != kBinary) {
      fail(kCloseProtocolError, "unknown data opcode");
      return -1;
    }
    if (opcode == kContinuation && !inMessage_) {
      fail(kCloseProtocolError, "continuation without a message");
      return -1;
    }
    if (opcode != kContinuation && inMessage_) {
      fail(kCloseProtocolError, "new message inside a fragmented one");
      return -1;
    }
    // Checked before the payload is waited for, so a huge announced length costs nothing.
    std::size_t sofar = opcode == kContinuation ? message_.size() : 0;
    // The limit covers the reassembled message, not one frame: with a maximum of 1000, a 500-byte
    // continuation after 600 bytes is refused. Exactly 1000 passes.
    if (length > maximum_ || sofar + length > maximum_) {
      fail(kCloseMessageTooBig, "message too big");
      return -1;
    }
  }
  if (available - header < length) {
    return 0;
  }
  const std::uint8_t* payload = p + header;
  const std::size_t size = static_cast<std::size_t>(length);
  if (control) {
    Event event;
    if (opcode == kPing) {
      event.kind = Event::Kind::Ping;
      event.payload.assign(payload, payload + size);
    } else if (opcode == kPong) {
      event.kind = Event::Kind::Pong;
      event.payload.assign(payload, payload + size);
    } else {
      event.kind = Event::Kind::Close;
      // An empty close payload is allowed and leaves closeCode at 1005. One byte cannot hold the
      // two-byte code.
      if (size == 1) {
        fail(kCloseProtocolError, "close frame of one byte");
        return -1;
      }
      if (size >= 2) {
        event.closeCode = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
        if (!validCloseCode(event.closeCode)) {
          fail(kCloseProtocolError, "invalid close code");
          return -1;
        }
        if (!isValidUTF8(payload + 2, size - 2)) {
          fail(kCloseInvalidPayload, "close reason not UTF-8");
          return -1;
        }
        event.closeReason.assign(payload + 2, payload + size);
      }
    }
    events.push_back(std::move(event));
    return static_cast<long>(header + size);
  }
  // Continuations carry opcode 0, so the type of the message has to be remembered from its first
  // frame.
  if (opcode != kContinuation) {
    inMessage_ = true;
    messageOpcode_ = opcode;
    message_.clear();
  }
  message_.insert(message_.end(), payload, payload + size);
  if (fin) {
    inMessage_ = false;
    // Checked only on the whole message, because a fragment may end in the middle of a character.
    if (messageOpcode_ == kText && !isValidUTF8(message_.data(), message_.size())) {
      fail(kCloseInvalidPayload, "text not UTF-8");
      return -1;
    }
    Event event;
    event.kind = messageOpcode_ == kText ? Event::Kind::Text : Event::Kind::Binary;
    event.payload = std::move(message_);
    message_.clear();
    events.push_back(std::move(event));
  }
  return static_cast<long>(header + size);
}

}  // namespace platform::net::websocket
