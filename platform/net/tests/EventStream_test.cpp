// The event-stream parser: the format's fields and line ends, events split across pieces at
// every byte, and the size limit.

#include "platform/net/EventStream.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

// Feeds the stream in pieces of pieceSize bytes, which must not be 0, and writes each event as
// type|data|lastEventId. Nothing marks the end of the stream, so an event without its blank line
// does not appear.
std::vector<std::string> parse(const std::string& stream, std::size_t pieceSize) {
  EventStreamParser parser;
  std::vector<ServerSentEvent> events;
  for (std::size_t at = 0; at < stream.size(); at += pieceSize) {
    std::string piece = stream.substr(at, pieceSize);
    EXPECT_TRUE(
        parser.feed(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(), events));
  }
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(e.type + "|" + e.data + "|" + e.lastEventId);
  }
  return out;
}

TEST(EventStreamParser, ParsesTheFormatWhateverThePieces) {
  struct Case {
    std::string stream;
    std::vector<std::string> events;
  };
  // An event without a type is a "message", several data lines are joined by a newline, and an id
  // carries over to later events, as the two events with 9 show.
  const std::vector<Case> cases{
      {"id: 7\ndata: {\"a\":1}\n\n", {"message|{\"a\":1}|7"}},
      {"data: one\ndata:two\n\ndata: three\n\n", {"message|one\ntwo|", "message|three|"}},
      {"\xEF\xBB\xBF"
       "event: command\r\ndata: x\r\n\r\n",
       {"command|x|"}},
      {"data: cr\r\rdata: after\n\n", {"message|cr|", "message|after|"}},
      {": keep-alive\n\nid: 1\n\n", {}},  // a comment; an event without data dispatches nothing
      {"data\n\ndata: tail-without-blank-line\n", {"message||"}},
      {"id: 9\ndata: a\n\ndata: b\n\n", {"message|a|9", "message|b|9"}},
  };
  for (const Case& c : cases) {
    // Pieces of one byte split the byte order mark and each CRLF; pieces of three deliver the mark
    // alone.
    for (std::size_t piece : {c.stream.size(), std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(c.stream + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(parse(c.stream, piece), c.events);
    }
  }
}

TEST(EventStreamParser, KeepsRetryAndCountsComments) {
  EventStreamParser parser;
  std::vector<ServerSentEvent> events;
  // The second retry is not a number and must leave 3000 in place. Without data, the blank line
  // yields no event.
  std::string s = ":ping\n:ping\nretry: 3000\nretry: soon\n\n";
  ASSERT_TRUE(parser.feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), events));
  EXPECT_EQ(parser.comments(), 2u);
  EXPECT_EQ(parser.reconnectionTime(), 3000u);
  EXPECT_TRUE(events.empty());
}

TEST(EventStreamParser, AnEventOverTheLimitFailsTheStream) {
  EventStreamParser parser(16);
  std::vector<ServerSentEvent> events;
  // 26 bytes without a line end: the limit must apply before the line is complete.
  std::string line = "data: " + std::string(20, 'x');
  EXPECT_FALSE(
      parser.feed(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), events));
  EXPECT_TRUE(parser.failed());
  EventStreamParser lines(16);
  // Each line is exactly 16 bytes, so it is the two together that go over the limit.
  std::string many = "data: 0123456789\ndata: 0123456789\n\n";
  EXPECT_FALSE(lines.feed(reinterpret_cast<const std::uint8_t*>(many.data()), many.size(), events));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace platform::net
