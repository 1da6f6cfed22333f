#include "foundation/NSTask+Orvane.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "foundation/NSString+Orvane.h"
#include "platform/foundation/UTF8.h"

namespace NSTask {
namespace {

using platform::foundation::Error;
using platform::foundation::Pipe;
using platform::foundation::Task;

// Length of the valid UTF-8 sequence at s[i], 0 when it is invalid, -1 when it is a valid start
// cut off by the end of the text.
int sequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  int length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (int k = 1; k < length; ++k) {
    if (i + k >= s.size()) return -1;
    const unsigned char c = byte(i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
  }
  return length;
}

using platform::foundation::isValidUTF8;

// Appends valid UTF-8 and drops whole characters from the start while more than `limit` UTF-16
// units remain.
void appendKeepingLast(std::string& text, std::string_view valid, std::uint64_t limit) {
  text.append(valid);
  std::uint64_t units = 0;
  // A caller's text may hold stray bytes: each counts as one unit.
  const auto step = [&](std::size_t i) {
    const int n = sequenceLength(text, i);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{1};
  };
  for (std::size_t i = 0; i < text.size(); i += step(i)) units += step(i) == 4 ? 2 : 1;
  std::size_t cut = 0;
  while (units > limit && cut < text.size()) {
    const std::size_t n = step(cut);
    units -= n == 4 ? 2 : 1;
    cut += n;
  }
  text.erase(0, cut);
}

// The kept tail of one stream. Reads may end inside a character: its first bytes wait for the
// next read. Invalid bytes become U+FFFD.
class StreamTail {
 public:
  explicit StreamTail(std::uint64_t limit) : limit_(limit) {}

  void add(std::string_view chunk) {
    pending_.append(chunk);
    std::string valid;
    std::size_t i = 0;
    while (i < pending_.size()) {
      const int n = sequenceLength(pending_, i);
      if (n < 0) break;  // the rest of this character comes with the next read
      if (n == 0) {
        valid += "\xEF\xBF\xBD";
        ++i;
      } else {
        valid.append(pending_, i, static_cast<std::size_t>(n));
        i += static_cast<std::size_t>(n);
      }
    }
    pending_.erase(0, i);
    appendKeepingLast(text_, valid, limit_);
  }

  std::string finish() {
    if (!pending_.empty()) appendKeepingLast(text_, "\xEF\xBF\xBD", limit_);
    pending_.clear();
    return text_;
  }

 private:
  std::uint64_t limit_;
  std::string text_;
  std::string pending_;
};

// Reads what the descriptor has now: false at the end of the stream (or on an error).
bool drain(int fd, StreamTail& tail) {
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      tail.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Reads both pipes until the tool has exited and then takes what is left in them. A process the
// tool left behind may keep the pipes open: reading stops with the tool itself.
void readUntilExit(Task& task, int out, int err, StreamTail& outTail, StreamTail& errTail) {
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  ::fcntl(err, F_SETFL, ::fcntl(err, F_GETFL) | O_NONBLOCK);
  bool outOpen = true, errOpen = true;
  const int exited = task.exitDescriptor();
  while (outOpen || errOpen) {
    std::array<pollfd, 3> fds{
        {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}, {exited, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) outOpen = drain(out, outTail);
    if (fds[1].revents) errOpen = drain(err, errTail);
    if (fds[2].revents) {
      if (outOpen) drain(out, outTail);
      if (errOpen) drain(err, errTail);
      break;
    }
  }
}

}  // namespace

bool appendData(const platform::foundation::Data* data, std::string* text, std::uint64_t limit) {
  if (!data || !text || limit == 0) return true;
  const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
  if (!isValidUTF8(bytes)) return false;
  appendKeepingLast(*text, bytes, limit);
  return true;
}

bool launchTask(Task& task, const std::string& path,
                const std::optional<std::vector<std::string>>& arguments,
                std::string* standardOutput, std::string* standardError, std::int32_t* statusCode) {
  if (NSString::isNilOrWhiteSpace(path)) return false;
  if (task.launchPath() && !task.launchPath()->empty()) return false;
  task.setLaunchPath(path);
  if (arguments) task.setArguments(*arguments);

  auto fail = [&](const Error& error, int status) {
    if (statusCode) *statusCode = status;
    if (standardError)
      *standardError = "Failed to launch " + path + ": " + error.localizedDescription();
    if (standardOutput) standardOutput->clear();
    return false;
  };

  Error error("", 0);
  auto out = Pipe::make(&error);
  if (!out) return fail(error, 126);
  auto err = Pipe::make(&error);
  if (!err) return fail(error, 126);
  task.setStandardOutput(Task::Stream::pipe(out));
  task.setStandardError(Task::Stream::pipe(err));
  if (!task.launch(&error)) return fail(error, error.code() == ENOENT ? 127 : 126);

  StreamTail outTail(kStandardOutputKeptCharacters);
  StreamTail errTail(kStandardErrorKeptCharacters);
  readUntilExit(task, out->readDescriptor(), err->readDescriptor(), outTail, errTail);
  task.waitUntilExit();

  const int status = task.terminationStatus();
  if (statusCode) *statusCode = status;
  if (standardOutput) *standardOutput = outTail.finish();
  if (standardError) *standardError = errTail.finish();
  return task.terminationReason() == Task::TerminationReason::Exit && status == 0;
}

}  // namespace NSTask
