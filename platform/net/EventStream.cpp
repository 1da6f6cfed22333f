/*
 * Cuts an event stream into lines and builds events from them. The feed method takes the pieces in
 * order and keeps an unfinished line in line_ for the next call. Each whole line goes to the line
 * method, which gathers the fields of the pending event and appends it to the caller's list at an
 * empty line. Passing the size limit sets failed_, which nothing here clears, so a parser serves
 * one stream.
 */
#include "platform/net/EventStream.h"

namespace platform::net {

bool EventStreamParser::feed(const std::uint8_t* data, std::size_t size,
                             std::vector<ServerSentEvent>& events) {
  if (failed_) {
    return false;
  }
  std::size_t i = 0;
  if (!started_) {
    // A byte-order mark may only open the stream; it may itself arrive split.
    static const std::uint8_t bom[] = {0xEF, 0xBB, 0xBF};
    // While the start is undecided, line_ holds the mark bytes matched so far and its length picks
    // the next one to compare: with EF held, a piece that begins BB BF completes the mark.
    while (i < size && line_.size() < 3 && data[i] == bom[line_.size()]) {
      line_.push_back(static_cast<char>(data[i++]));
    }
    if (line_.size() == 3) {
      line_.clear();
      started_ = true;
    } else if (i < size) {
      started_ = true;  // not a mark: what was held is text
    } else {
      return true;
    }
  }
  for (; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\n' && sawCR_) {
      sawCR_ = false;
      continue;
    }
    sawCR_ = c == '\r';
    if (c == '\r' || c == '\n') {
      std::string text;
      text.swap(line_);
      line(text, events);
      if (failed_) {
        return false;
      }
      continue;
    }
    line_.push_back(c);
    if (line_.size() > maximum_) {
      failed_ = true;
      return false;
    }
  }
  return true;
}

void EventStreamParser::line(const std::string& text, std::vector<ServerSentEvent>& events) {
  if (text.empty()) {
    if (hasData_) {
      ServerSentEvent event;
      if (!type_.empty()) {
        event.type = type_;
      }
      event.data = data_;
      // Data lines "a" and "b" are stored as a LF b LF; only the last LF goes.
      if (!event.data.empty() && event.data.back() == '\n') {
        event.data.pop_back();
      }
      event.lastEventId = lastEventId_;
      events.push_back(std::move(event));
    }
    // An event without data still loses its type here, while lastEventId_ stays for later events.
    data_.clear();
    hasData_ = false;
    type_.clear();
    return;
  }
  if (text[0] == ':') {
    ++comments_;
    return;
  }
  std::size_t colon = text.find(':');
  std::string field = text.substr(0, colon);
  std::string value;
  if (colon != std::string::npos) {
    value = text.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') {
      value.erase(0, 1);
    }
  }
  if (field == "data") {
    data_ += value;
    data_ += '\n';
    hasData_ = true;
    if (data_.size() > maximum_) {
      failed_ = true;
    }
  } else if (field == "event") {
    type_ = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string::npos) {
      lastEventId_ = value;
    }
  } else if (field == "retry") {
    // The largest value of 19 digits, 9999999999999999999, is below 2^64, so stoull cannot throw.
    if (!value.empty() && value.size() <= 19 &&
        value.find_first_not_of("0123456789") == std::string::npos) {
      retry_ = std::stoull(value);
    }
  }
}

}  // namespace platform::net
