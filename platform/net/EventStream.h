#pragma once

// Server-sent events: the parser of a "text/event-stream" body as it arrives in pieces from a
// streaming data task (the task's delegate hands over the body piece by piece). It follows the
// event-stream format: lines end with CR LF, LF or CR; a leading byte-order mark is dropped; ":"
// begins a comment; "data", "event", "id" and "retry" fields; an empty line dispatches the event
// (none when it had no data). Pieces may split lines, and line ends, anywhere.

#include "platform/foundation/Data.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::net {

struct ServerSentEvent {
  std::string type = "message";  // the "event" field, "message" when none
  std::string data;              // the "data" lines joined with LF
  std::string lastEventId;       // the last "id" seen on the stream so far
};

class EventStreamParser {
 public:
  // Lines and event data beyond `maximumEventSize` bytes are refused: the parser fails.
  explicit EventStreamParser(std::size_t maximumEventSize = 1024 * 1024)
      : maximum_(maximumEventSize) {}

  // Takes the next piece and appends every event it completes. False once the stream broke the
  // size limit (every later call too).
  bool feed(const std::uint8_t* data, std::size_t size, std::vector<ServerSentEvent>& events);
  bool feed(const foundation::Data& data, std::vector<ServerSentEvent>& events) {
    return feed(data.data(), data.size(), events);
  }

  // Comment lines seen so far (keep-alives), and the server's "retry" in milliseconds.
  std::size_t comments() const { return comments_; }
  std::optional<std::uint64_t> reconnectionTime() const { return retry_; }
  bool failed() const { return failed_; }

 private:
  void line(const std::string& text, std::vector<ServerSentEvent>& events);

  std::size_t maximum_;
  std::string line_;
  bool sawCR_ = false;  // the last byte was CR: a following LF belongs to it
  bool started_ = false;
  bool failed_ = false;
  std::string data_;
  bool hasData_ = false;
  std::string type_;
  std::string lastEventId_;
  std::optional<std::uint64_t> retry_;
  std::size_t comments_ = 0;
};

}  // namespace platform::net
