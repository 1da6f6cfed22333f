#pragma once

// Where messages go. The system sink is the journal when one runs (its socket exists), else
// standard error; a CaptureSink replaces it while it exists.

#include <memory>
#include <string>

#include "platform/log/Log.h"

namespace platform::log {

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// "<time> <process>[pid:tid] <level> <subsystem>:<category> <message>" with the local time to the
// microsecond. Control characters of the message are escaped ("\n", "\x1b"), so that one message
// is always one line and no argument can forge another line.
std::string formatLine(const Record& record);

// One formatLine() per message, each in a single write(2) to a descriptor the caller keeps open.
class StreamSink : public Sink {
 public:
  explicit StreamSink(int fd) : fd_(fd) {}
  void write(const Record& record) override;

 private:
  int fd_;
};

// The journal, through libsystemd: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and the fields
// ORV_SUBSYSTEM, ORV_CATEGORY, ORV_LEVEL (and ORV_SIGNPOST, ORV_SIGNPOST_NAME, ORV_SIGNPOST_ID).
class JournalSink : public Sink {
 public:
  void write(const Record& record) override;
};

// The journal if `journalSocket` exists, else standard error; standard error in any case while
// the switch below is on.
std::unique_ptr<Sink> makeSystemSink(const std::string& journalSocket = kJournalSocket);

// The switch that sends the system sink's lines to standard error even where a journal runs, so
// that a program started with its standard error in a file leaves its whole log there. Off
// unless the environment variable ORV_LOG_STDERR is "1" when the first message is written (a
// child started by a test or a script inherits it); setting it replaces the system sink at once.
inline constexpr const char* kStandardErrorSwitch = "ORV_LOG_STDERR";
void setSendsToStandardError(bool on);
bool sendsToStandardError();

// Puts a sink in front of the others while the object exists; the newest one gets every message.
// The sink must outlive the scope.
class SinkScope {
 public:
  explicit SinkScope(Sink& sink);
  ~SinkScope();
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  Sink& sink_;
};

}  // namespace platform::log
