#pragma once
// The native libraries' logger: one sink of each kind, level filtering, stamped lines.
//
//   ORVLIB_LOG(orvlib::logging::LogLevel::Info) << "Synchronising " << path << " attempt " << n;
//
// A Logger's state is guarded by its one mutex; sinks run under it.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/orvlib/StringUtils.h"

namespace orvlib::logging {

enum class LogLevel : std::int32_t {
  Debug = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  Always = 4,
  Off = 5
};

// How a single-file sink opens its file: Truncate empties it, Append (or any other non-zero
// value) keeps the content.
enum class OpenMode : int { Truncate = 0, Append = 1 };

inline constexpr const char* levelName[] = {"Debug", "Info", "Warning", "Error", "Always", "Off"};
inline constexpr const char* Off_ = "?";
inline constexpr const char* levelAsText[] = {"D", "I", "W", "E", "A", Off_};
inline constexpr std::string_view NEWLINE = "\n";
inline constexpr std::string_view EMBEDDED_NEWLINE = "\n\t";

struct LogMetadata {
  LogLevel level = LogLevel::Debug;
  std::tm time{};
  std::int64_t milliseconds = 0;
  std::int32_t processId = 0;
  std::uint64_t threadId = 0;
};

using LogCallback = std::function<void(const LogMetadata&, const std::string&)>;

// Throws std::logic_error "Invalid orvlib::logging::LogLevel <n>" unless 0 <= level <= 5.
void ValidateLevel(LogLevel level);
std::string LogLevelName(LogLevel level);

// Trailing white space dropped, CR dropped, LF -> LF TAB, other control bytes -> \xNN.
std::string SanitizeMessage(std::string_view text);
// "<time>.<ms>Z [<pid>:<tid>] <letter> <sanitised text>\n"
std::string FormatLogMessage(const char* timeFormat, const LogMetadata& metadata,
                             std::string_view text);
// The same line, written into `out` (emptied first), so that a sink can reuse one buffer.
void FormatLogMessageInto(std::string& out, const char* timeFormat, const LogMetadata& metadata,
                          std::string_view text);
std::string FormatFullLogMessage(const LogMetadata& metadata, std::string_view text);  // "%FT%T"
void FormatFullLogMessageInto(std::string& out, const LogMetadata& metadata, std::string_view text);
std::string FormatConsoleLogMessage(const LogMetadata& metadata,
                                    std::string_view text);  // "%H:%M:%S"

class Logger {
 public:
  Logger();
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetupSingleFile(const std::filesystem::path& path, LogLevel level, OpenMode mode);
  void SetupRollingFile(const std::filesystem::path& path, LogLevel level,
                        std::uint64_t maximumSize);
  void SetupSharedRollingFile(const std::filesystem::path& path, LogLevel level,
                              std::uint64_t maximumSize);
  void SetupConsole(LogLevel level);
  void SetupCallback(LogCallback function, LogLevel level);

  virtual LogLevel GetLogLevel() const;
  // Re-levels every installed sink; not validated.
  void SetLogLevel(LogLevel level);

  // Never throws: a failure to stamp or in a sink loses the message only.
  virtual void Log(LogLevel level, const std::string& text);
  virtual void Log(const LogMetadata& metadata, const std::string& text);

  // Closes every sink and returns the logger to its new state (disabled, process id taken anew).
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

Logger& GlobalLogger();
// This thread's logger, GlobalLogger() until something else is assigned to it.
std::reference_wrapper<Logger>& ThreadLogger();

template <class T>
struct LoggerSerializer {
  static void Write(std::ostream& stream, const T& value) { stream << value; }
};

template <std::size_t N>
struct LoggerSerializer<char[N]> {
  static void Write(std::ostream& stream, const char (&value)[N]) {
    stream.write(value, static_cast<std::streamsize>(N - 1));
  }
};

template <>
struct LoggerSerializer<const char*> {
  static void Write(std::ostream& stream, const char* value) {
    stream << (value == nullptr ? "<<null>>" : value);
  }
};

template <>
struct LoggerSerializer<char*> {
  static void Write(std::ostream& stream, const char* value) {
    LoggerSerializer<const char*>::Write(stream, value);
  }
};

template <>
struct LoggerSerializer<std::filesystem::path> {
  static void Write(std::ostream& stream, const std::filesystem::path& value) {
    stream << orvlib::string::PathToUtf8(value);
  }
};

namespace detail {

// One statement's text: a stream (classic locale) whose buffer appends to `text` directly, so
// that the common values (texts and integers) are appended without going through the stream.
struct Statement;

template <class T>
inline constexpr bool kIsLoggedInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

}  // namespace detail

// Collects one statement's text and logs it when the statement ends. Texts and integers are
// appended as the stream would write them; everything else goes through LoggerSerializer.
class LogInserter {
 public:
  LogInserter(Logger& logger, LogLevel level) noexcept;
  ~LogInserter();
  LogInserter(const LogInserter&) = delete;
  LogInserter& operator=(const LogInserter&) = delete;

  template <class T>
  LogInserter& operator<<(const T& value) noexcept {
    try {
      if constexpr (std::is_array_v<T> &&
                    std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
        AppendText(std::string_view(value, std::extent_v<T> - 1));
      } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
        AppendText(value == nullptr ? std::string_view("<<null>>") : std::string_view(value));
      } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        AppendText(value);
      } else if constexpr (detail::kIsLoggedInteger<T>) {
        if constexpr (std::is_signed_v<T>) {
          AppendInteger(static_cast<long long>(value));
        } else {
          AppendInteger(static_cast<unsigned long long>(value));
        }
      } else {
        LoggerSerializer<T>::Write(Stream(), value);
      }
    } catch (...) {
      // A value that cannot be written costs its own text only.
    }
    return *this;
  }

  bool Skip() const noexcept { return skip_; }
  void SetSkip() noexcept { skip_ = true; }

 private:
  detail::Statement& Take();
  std::ostream& Stream();
  void AppendText(std::string_view text);
  // As the stream writes it: to_chars in the default format, else through the stream's flags.
  void AppendInteger(long long value);
  void AppendInteger(unsigned long long value);

  Logger& logger_;
  LogLevel level_;
  // Taken on the first value, so skipped statements cost nothing: the thread's one reused
  // statement, or one of its own when a value logs while it is written (the thread's is busy).
  detail::Statement* statement_ = nullptr;
  std::unique_ptr<detail::Statement> own_;
  bool skip_;
};

}  // namespace orvlib::logging

// Runs the streaming that follows once, and only when the level passes the thread's logger.
#define ORVLIB_LOG(level)                                                                         \
  for (::orvlib::logging::LogInserter orvlibLogInserter_(::orvlib::logging::ThreadLogger().get(), \
                                                         (level));                                \
       !orvlibLogInserter_.Skip(); orvlibLogInserter_.SetSkip())                                  \
  orvlibLogInserter_
