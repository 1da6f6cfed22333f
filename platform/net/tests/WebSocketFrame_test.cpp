// The web-socket wire format: the handshake's accept value, client frames, and the decoder of
// server frames (fragments with control frames between them, byte-by-byte input, every protocol
// fault with its close code).

#include "platform/net/WebSocketFrame.h"

#include <gtest/gtest.h>

namespace platform::net::websocket {
namespace {

using foundation::Data;

// Builds an unmasked frame as a server sends it. The caller gives the whole first byte, final bit
// and opcode together: 0x81 is a complete text, 0x01 the first fragment of one. Payloads must stay
// below 65536 bytes, as only the 7-bit and 16-bit length forms are written.
Data frame(std::uint8_t first, const std::string& payload) {
  Data d;
  d.reserve(4 + payload.size());
  d.push_back(first);
  if (payload.size() < 126) {
    d.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    // 126 announces a 16-bit length, high byte first: 1001 bytes become 126, 0x03, 0xE9.
    d.push_back(126);
    d.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    d.push_back(static_cast<std::uint8_t>(payload.size()));
  }
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Data join(std::initializer_list<Data> parts) {
  Data out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Feeds the bytes in pieces to a decoder that takes messages up to 1000 bytes and stops at the
// first fault. Events decoded before the fault are still returned. `piece` must not be zero, or
// the loop would never advance.
std::vector<std::string> decode(const Data& bytes, std::size_t piece, std::uint16_t* failure) {
  FrameDecoder decoder(1000);
  std::vector<Event> events;
  *failure = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::size_t n = std::min(piece, bytes.size() - at);
    if (!decoder.feed(bytes.data() + at, n, events)) {
      *failure = decoder.failureCode();
      break;
    }
  }
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string p(e.payload.begin(), e.payload.end());
    switch (e.kind) {
      case Event::Kind::Text:
        out.push_back("text " + p);
        break;
      case Event::Kind::Binary:
        out.push_back("binary " + p);
        break;
      case Event::Kind::Ping:
        out.push_back("ping " + p);
        break;
      case Event::Kind::Pong:
        out.push_back("pong " + p);
        break;
      case Event::Kind::Close:
        out.push_back("close " + std::to_string(e.closeCode) + " " +
                      std::string(e.closeReason.begin(), e.closeReason.end()));
        break;
    }
  }
  return out;
}

TEST(WebSocketFrame, TheAcceptValueIsTheOneOfTheProtocolsExample) {
  EXPECT_EQ(acceptValueForKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // 16 random bytes in base64 take 24 characters, padding included.
  EXPECT_EQ(makeHandshakeKey().size(), 24u);
}

TEST(WebSocketFrame, ClientFramesAreMaskedWithTheShortestLength) {
  // The sizes sit at the edges of the length forms: 125 is the last 7-bit length, 126 the first
  // 16-bit one, 65536 the first that needs 64 bits.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65536}}) {
    Data payload(size, 'a');
    Data f = encodeFrame(kBinary, payload.data(), payload.size(), {1, 2, 3, 4});
    EXPECT_EQ(f[0], 0x82);
    EXPECT_TRUE(f[1] & 0x80) << "masked";
    // Two fixed bytes and four of mask, plus 0, 2 or 8 bytes of extended length.
    std::size_t header = size < 126 ? 6 : size <= 0xFFFF ? 8 : 14;
    ASSERT_EQ(f.size(), header + size);
    if (size > 0) {
      // The first payload byte is combined with the first mask byte, here 1.
      EXPECT_EQ(f[header], 'a' ^ 1);
    }
  }
}

TEST(WebSocketFrame, DecodesMessagesFromAnyPieces) {
  // The ping stands between the fragments of the text, so it must be reported before the text is
  // complete. The close payload starts with 0x03E8, which is 1000; its literal is split so that
  // the "b" of "bye" is not read as another hex digit.
  Data stream = join({frame(0x01, "fra"), frame(0x89, "p"), frame(0x00, "gm"), frame(0x80, "ented"),
                      frame(0x82, "bin"), frame(0x8A, ""),
                      frame(0x88, std::string("\x03\xe8"
                                              "bye",
                                              5))});
  // One-byte pieces also cut through headers and the close code.
  for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{2}}) {
    std::uint16_t failure = 0;
    EXPECT_EQ(decode(stream, piece, &failure),
              (std::vector<std::string>{"ping p", "text fragmented", "binary bin", "pong ",
                                        "close 1000 bye"}));
    EXPECT_EQ(failure, 0);
  }
}

TEST(WebSocketFrame, ProtocolFaultsNameTheirCloseCode) {
  struct Case {
    const char* what;
    Data bytes;
    std::uint16_t code;
  };
  Data masked = frame(0x81, "x");
  // The mask bit promises four key bytes after the two header bytes; with them the frame is
  // complete and only its direction is wrong.
  masked[1] |= 0x80;
  masked.insert(masked.begin() + 2, {0, 0, 0, 0});
  // A length of 5 written in the 16-bit form, though it fits the 7-bit one.
  Data longForm{0x81, 126, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
  // Each case should break one rule: 0xC1 adds bit 0x40 to a final text, 0x09 is a ping without
  // the final bit, 0x03ED is 1005. The two fragments of 600 bytes each fit the limit of 1000, but
  // their sum of 1200 does not.
  const std::vector<Case> cases{
      {"reserved bit", frame(0xC1, "x"), kCloseProtocolError},
      {"masked by the server", masked, kCloseProtocolError},
      {"fragmented ping", frame(0x09, "x"), kCloseProtocolError},
      {"unknown opcode", frame(0x83, "x"), kCloseProtocolError},
      {"continuation first", frame(0x80, "x"), kCloseProtocolError},
      {"new message inside one", join({frame(0x01, "a"), frame(0x81, "b")}), kCloseProtocolError},
      {"length not shortest", longForm, kCloseProtocolError},
      {"close of one byte", frame(0x88, "x"), kCloseProtocolError},
      {"close code 1005 on the wire", frame(0x88, std::string("\x03\xed", 2)), kCloseProtocolError},
      {"text not UTF-8", frame(0x81, "\xc3\x28"), kCloseInvalidPayload},
      {"surrogate in UTF-8", frame(0x81, "\xed\xa0\x80"), kCloseInvalidPayload},
      {"over the maximum", frame(0x82, std::string(1001, 'x')), kCloseMessageTooBig},
      {"fragments over the maximum",
       join({frame(0x02, std::string(600, 'x')), frame(0x80, std::string(600, 'x'))}),
       kCloseMessageTooBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint16_t failure = 0;
    decode(c.bytes, c.bytes.size(), &failure);
    EXPECT_EQ(failure, c.code);
  }
}

}  // namespace
}  // namespace platform::net::websocket
