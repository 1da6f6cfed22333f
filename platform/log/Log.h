#pragma once

// The unified log: one handle per (subsystem, category), created once and kept for the process.
//
//   const Log& log = Log::create("com.orvane.quarnel", "xpc");
//   log.info("Start service '%{public}@'", name);
//   log.error("Failed with code %d: %@", code, secret);   // the secret shows as <private>
//
// Levels: default (log), info, debug, error and fault. Default, error and fault are always
// written; info and debug only when the verbosity allows them: ORV_LOG_LEVEL=info (info) or
// ORV_LOG_LEVEL=debug (info and debug), read once at the first check, or setVerbosity(). A level
// that is off costs one check: the message is not formatted and no description is made.
//
// Messages go to the journal when one runs, else one line each to standard error; a CaptureSink
// (platform/log/CaptureSink.h) takes them instead while it exists. All of it is thread-safe.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/log/Format.h"

namespace platform::log {

enum class Level : std::uint8_t { Default, Info, Debug, Error, Fault };

// "Default", "Info", "Debug", "Error", "Fault".
std::string_view levelName(Level level);

// Info and debug messages are written when the verbosity is at least their level; Default
// (the initial value without ORV_LOG_LEVEL) writes neither. Error and Fault count as Default.
void setVerbosity(Level verbosity);
Level verbosity();

enum class SignpostKind : std::uint8_t { None, Event, IntervalBegin, IntervalEnd };
using SignpostID = std::uint64_t;

// A signpost name: a fixed text in the code, like a format.
struct SignpostName {
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval SignpostName(const S& name) : text(name) {}  // NOLINT: implicit on purpose
  std::string_view text;
};

// One message, as the sinks receive it.
struct Record {
  std::string subsystem;
  std::string category;
  Level level = Level::Default;
  std::string message;  // rendered, private arguments replaced
  SignpostKind signpost = SignpostKind::None;
  std::string signpostName;
  SignpostID signpostID = 0;
  std::chrono::system_clock::time_point time;
  pid_t pid = 0;
  pid_t tid = 0;
};

class Log {
 public:
  // The handle of (subsystem, category): made on the first call, the same object ever after.
  static const Log& create(std::string_view subsystem, std::string_view category);
  // The handle if it was made already, else nullptr (never makes one).
  static const Log* existing(std::string_view subsystem, std::string_view category);

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

  bool isEnabled(Level level) const noexcept;

  template <class... A>
  void logWithType(Level level, Format<A...> format, A&&... args) const {
    if (!isEnabled(level)) return;
    const std::array<Argument, sizeof...(A)> arguments{makeArgument(args)...};
    emit(level, SignpostKind::None, {}, 0, format.get(), arguments);
  }
  template <class... A>
  void log(Format<A...> format, A&&... args) const {
    logWithType<A...>(Level::Default, format, std::forward<A>(args)...);
  }
  template <class... A>
  void info(Format<A...> format, A&&... args) const {
    logWithType<A...>(Level::Info, format, std::forward<A>(args)...);
  }
  template <class... A>
  void debug(Format<A...> format, A&&... args) const {
    logWithType<A...>(Level::Debug, format, std::forward<A>(args)...);
  }
  template <class... A>
  void error(Format<A...> format, A&&... args) const {
    logWithType<A...>(Level::Error, format, std::forward<A>(args)...);
  }
  template <class... A>
  void fault(Format<A...> format, A&&... args) const {
    logWithType<A...>(Level::Fault, format, std::forward<A>(args)...);
  }

  // Used by the signpost functions below.
  template <class... A>
  void signpost(SignpostKind kind, SignpostID id, SignpostName name, Format<A...> format,
                A&&... args) const {
    const std::array<Argument, sizeof...(A)> arguments{makeArgument(args)...};
    emit(Level::Default, kind, name.text, id, format.get(), arguments);
  }

 private:
  friend struct Registry;
  Log(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  void emit(Level level, SignpostKind kind, std::string_view name, SignpostID id,
            std::string_view format, std::span<const Argument> arguments) const;

  std::string subsystem_;
  std::string category_;
};

// Signposts: a point of interest, or the begin and end of an interval that share an id.
SignpostID signpostIDGenerate(const Log& log);

template <class... A>
void signpostEvent(const Log& log, SignpostName name, Format<A...> format, A&&... args) {
  log.signpost<A...>(SignpostKind::Event, 0, name, format, std::forward<A>(args)...);
}
template <class... A>
void signpostIntervalBegin(const Log& log, SignpostID id, SignpostName name, Format<A...> format,
                           A&&... args) {
  log.signpost<A...>(SignpostKind::IntervalBegin, id, name, format, std::forward<A>(args)...);
}
template <class... A>
void signpostIntervalEnd(const Log& log, SignpostID id, SignpostName name, Format<A...> format,
                         A&&... args) {
  log.signpost<A...>(SignpostKind::IntervalEnd, id, name, format, std::forward<A>(args)...);
}

}  // namespace platform::log
