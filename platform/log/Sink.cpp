/*
 * Writes Records out, either as text lines or as journal fields. StreamSink turns a record into
 * one line with formatLine() and writes it to its descriptor; JournalSink hands libsystemd the
 * message, level and names as separate fields. makeSystemSink() chooses between the two at the
 * moment it is called, so a journal that starts later is not noticed until a sink is made again.
 */
#include "platform/log/Sink.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

namespace platform::log {
namespace {

const char* processName() { return program_invocation_short_name; }

std::string_view signpostWord(SignpostKind kind) {
  switch (kind) {
    case SignpostKind::Event:
      return "event";
    case SignpostKind::IntervalBegin:
      return "begin";
    case SignpostKind::IntervalEnd:
      return "end";
    case SignpostKind::None:
      break;
  }
  return {};
}

void appendEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    // char may be signed; without the cast the bytes of a UTF-8 letter would be negative, fall
    // below 0x20 and be escaped.
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += '\t';
    else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else
      out += ch;
  }
}

// Default maps to LOG_NOTICE, one step more severe than LOG_INFO, so a journal filter at notice
// keeps default messages and drops info and debug.
int priority(Level level) {
  switch (level) {
    case Level::Info:
      return LOG_INFO;
    case Level::Debug:
      return LOG_DEBUG;
    case Level::Error:
      return LOG_ERR;
    case Level::Fault:
      return LOG_CRIT;
    case Level::Default:
      break;
  }
  return LOG_NOTICE;
}

}  // namespace

std::string formatLine(const Record& record) {
  using namespace std::chrono;
  auto since = record.time.time_since_epoch();
  std::time_t seconds = duration_cast<std::chrono::seconds>(since).count();
  auto micros = duration_cast<microseconds>(since).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  char zone[16];
  std::strftime(zone, sizeof zone, "%z", &local);
  char head[160];
  std::snprintf(head, sizeof head, "%s.%06lld%s %s[%d:%d] ", date, static_cast<long long>(micros),
                zone, processName(), static_cast<int>(record.pid), static_cast<int>(record.tid));
  std::string line = head;
  line += levelName(record.level);
  line += ' ';
  line += record.subsystem;
  line += ':';
  line += record.category;
  line += ' ';
  if (record.signpost != SignpostKind::None) {
    line += "[signpost ";
    line += signpostWord(record.signpost);
    line += ' ';
    appendEscaped(line, record.signpostName);
    // An event carries the id 0 from signpostEvent(), which pairs with nothing, so it is left out.
    if (record.signpost != SignpostKind::Event) line += " #" + std::to_string(record.signpostID);
    line += "] ";
  }
  appendEscaped(line, record.message);
  line += '\n';
  return line;
}

void StreamSink::write(const Record& record) {
  std::string line = formatLine(record);
  const char* data = line.data();
  std::size_t left = line.size();
  // A short write goes on from where it stopped, and a signal repeats the call. A result of 0 ends
  // the loop like an error, as it could otherwise spin.
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report it
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void JournalSink::write(const Record& record) {
  std::vector<std::string> fields;
  fields.reserve(10);
  fields.push_back("MESSAGE=" + record.message);
  fields.push_back("PRIORITY=" + std::to_string(priority(record.level)));
  fields.push_back(std::string("SYSLOG_IDENTIFIER=") + processName());
  fields.push_back("ORV_SUBSYSTEM=" + record.subsystem);
  fields.push_back("ORV_CATEGORY=" + record.category);
  fields.push_back("ORV_LEVEL=" + std::string(levelName(record.level)));
  if (record.signpost != SignpostKind::None) {
    fields.push_back("ORV_SIGNPOST=" + std::string(signpostWord(record.signpost)));
    fields.push_back("ORV_SIGNPOST_NAME=" + record.signpostName);
    fields.push_back("ORV_SIGNPOST_ID=" + std::to_string(record.signpostID));
  }
  // Built after the last push_back because the entries point into the strings: growing the vector
  // could move short strings, whose text lies inside the object. Each entry has its length, so a
  // newline in the message needs no escaping here.
  std::vector<iovec> iov;
  iov.reserve(fields.size());
  for (auto& f : fields) iov.push_back(iovec{f.data(), f.size()});
  ::sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

std::unique_ptr<Sink> makeSystemSink(const std::string& journalSocket) {
  if (sendsToStandardError()) return std::make_unique<StreamSink>(STDERR_FILENO);
  struct stat st {};
  // Existence alone is not enough: a plain file at this path gives standard error.
  if (::stat(journalSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    return std::make_unique<JournalSink>();
  return std::make_unique<StreamSink>(STDERR_FILENO);
}

}  // namespace platform::log
