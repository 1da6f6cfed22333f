#include "foundation/orvlib/Logging.h"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "foundation/orvlib/LogSinks.h"
#include "foundation/orvlib/TimeConvert.h"

namespace orvlib::logging {
namespace {

constexpr std::size_t kLevelCount = std::size(levelAsText);
constexpr const char* kFullTimeFormat = "%FT%T";
constexpr const char* kConsoleTimeFormat = "%H:%M:%S";

bool IsValidLevel(LogLevel level) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(level)) < kLevelCount;
}

void AppendDigits(std::string& out, int value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// Fast forms of the two formats the sinks use; anything unusual goes through strftime.
void AppendTime(std::string& out, const char* format, const std::tm& time) {
  const bool clock = time.tm_hour >= 0 && time.tm_hour < 24 && time.tm_min >= 0 &&
                     time.tm_min < 60 && time.tm_sec >= 0 && time.tm_sec <= 60;
  const int year = time.tm_year + 1900;
  if (clock && format == kFullTimeFormat && year >= 1000 && year <= 9999 && time.tm_mon >= 0 &&
      time.tm_mon < 12 && time.tm_mday >= 1 && time.tm_mday <= 31) {
    AppendDigits(out, year, 4);
    out += '-';
    AppendDigits(out, time.tm_mon + 1, 2);
    out += '-';
    AppendDigits(out, time.tm_mday, 2);
    out += 'T';
  } else if (!(clock && format == kConsoleTimeFormat)) {
    char buffer[128];
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &time);
    out.append(buffer, n);
    return;
  }
  AppendDigits(out, time.tm_hour, 2);
  out += ':';
  AppendDigits(out, time.tm_min, 2);
  out += ':';
  AppendDigits(out, time.tm_sec, 2);
}

template <class Integer>
void AppendRightAligned(std::string& out, Integer value, std::size_t width, char fill) {
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  std::size_t length = static_cast<std::size_t>(end - digits);
  if (length < width) {
    out.append(width - length, fill);
  }
  out.append(digits, length);
}

void AppendSanitized(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  text = orvlib::string::RightTrimmed(text, orvlib::string::IsWhitespace);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 || byte == '\t') {
      out += c;
    } else if (byte == '\r') {
      // dropped
    } else if (byte == '\n') {
      out += EMBEDDED_NEWLINE;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

}  // namespace

void ValidateLevel(LogLevel level) {
  if (!IsValidLevel(level)) {
    auto value =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(level)));
    throw std::logic_error("Invalid orvlib::logging::LogLevel " + std::to_string(value));
  }
}

std::string LogLevelName(LogLevel level) {
  ValidateLevel(level);
  return levelName[static_cast<std::size_t>(level)];
}

std::string SanitizeMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 20);
  AppendSanitized(out, text);
  return out;
}

std::string FormatLogMessage(const char* timeFormat, const LogMetadata& metadata,
                             std::string_view text) {
  ValidateLevel(metadata.level);
  std::string out;
  out.reserve(text.size() + 64);
  AppendTime(out, timeFormat, metadata.time);
  out += '.';
  AppendRightAligned(out, metadata.milliseconds, 3, '0');
  out += "Z [";
  AppendRightAligned(out, metadata.processId, 5, ' ');
  out += ':';
  AppendRightAligned(out, metadata.threadId, 5, ' ');
  out += "] ";
  out += levelAsText[static_cast<std::size_t>(metadata.level)];
  out += ' ';
  AppendSanitized(out, text);
  out += NEWLINE;
  return out;
}

std::string FormatFullLogMessage(const LogMetadata& metadata, std::string_view text) {
  return FormatLogMessage(kFullTimeFormat, metadata, text);
}

std::string FormatConsoleLogMessage(const LogMetadata& metadata, std::string_view text) {
  return FormatLogMessage(kConsoleTimeFormat, metadata, text);
}

// --- Logger

struct Logger::Impl {
  // Everything that Shutdown replaces; declared in slot order so that destruction closes the
  // sinks in reverse order (callback first, single file last).
  struct State {
    LogLevel level = LogLevel::Off;
    std::int32_t processId = static_cast<std::int32_t>(::getpid());
    bool enabled = false;
    std::unique_ptr<SingleFile> singleFile;
    std::unique_ptr<RollingFile> rollingFile;
    std::unique_ptr<SharedRollingFile> sharedRollingFile;
    std::unique_ptr<Console> console;
    std::unique_ptr<Callback> callback;
    // The broken-down time of the last second stamped, reused within that second.
    std::int64_t stampedSecond = INT64_MIN;
    std::tm stampedTime{};

    template <class Visitor>
    void ForEachSink(Visitor&& visit) {
      if (singleFile) visit(*singleFile);
      if (rollingFile) visit(*rollingFile);
      if (sharedRollingFile) visit(*sharedRollingFile);
      if (console) visit(*console);
      if (callback) visit(*callback);
    }

    void RecomputeLevel() {
      LogLevel lowest = LogLevel::Off;
      ForEachSink([&](auto& sink) {
        if (sink.level < lowest) lowest = sink.level;
      });
      level = lowest;
      enabled = level != LogLevel::Off;
    }

    bool Accepts(LogLevel message) const {
      // An out-of-range level is refused as ValidateLevel refuses it.
      return enabled && IsValidLevel(message) && message >= level;
    }

    void Dispatch(const LogMetadata& metadata, const std::string& text) {
      ForEachSink([&](auto& sink) { sink.Log(metadata, text); });
    }
  };

  // The mutex stays for the logger's life: Shutdown swaps the state, never the lock that
  // other threads may be waiting on.
  mutable std::mutex mutex;
  std::unique_ptr<State> state = std::make_unique<State>();
};

Logger::Logger() : impl_(std::make_unique<Impl>()) {}

Logger::~Logger() = default;

void Logger::SetupSingleFile(const std::filesystem::path& path, LogLevel level, OpenMode mode) {
  ValidateLevel(level);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& state = *impl_->state;
  state.singleFile.reset();
  state.singleFile = std::make_unique<SingleFile>(path, level, mode);
  state.RecomputeLevel();
}

void Logger::SetupRollingFile(const std::filesystem::path& path, LogLevel level,
                              std::uint64_t maximumSize) {
  ValidateLevel(level);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& state = *impl_->state;
  if (state.rollingFile && state.rollingFile->Path() == path) {
    state.rollingFile->level = level;
  } else {
    state.rollingFile.reset();
    state.rollingFile = std::make_unique<RollingFile>(path, level, maximumSize);
  }
  state.RecomputeLevel();
}

void Logger::SetupSharedRollingFile(const std::filesystem::path& path, LogLevel level,
                                    std::uint64_t maximumSize) {
  ValidateLevel(level);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& state = *impl_->state;
  if (state.sharedRollingFile && state.sharedRollingFile->Path() == path) {
    state.sharedRollingFile->level = level;
  } else {
    state.sharedRollingFile.reset();
    state.sharedRollingFile = std::make_unique<SharedRollingFile>(path, level, maximumSize);
  }
  state.RecomputeLevel();
}

void Logger::SetupConsole(LogLevel level) {
  ValidateLevel(level);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->state->console = std::make_unique<Console>(level);
  impl_->state->RecomputeLevel();
}

void Logger::SetupCallback(LogCallback function, LogLevel level) {
  ValidateLevel(level);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->state->callback = std::make_unique<Callback>(std::move(function), level);
  impl_->state->RecomputeLevel();
}

LogLevel Logger::GetLogLevel() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->state->level;
}

void Logger::SetLogLevel(LogLevel level) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& state = *impl_->state;
  state.level = level;
  state.ForEachSink([&](auto& sink) { sink.level = level; });
  state.enabled = level != LogLevel::Off;
}

void Logger::Log(LogLevel level, const std::string& text) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& state = *impl_->state;
    if (!state.Accepts(level)) {
      return;
    }
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto seconds = floor<std::chrono::seconds>(now);
    const std::int64_t second = seconds.time_since_epoch().count();
    if (second != state.stampedSecond) {
      state.stampedTime = orvlib::time::TimeConvert::TimeToStdTm(second);
      state.stampedSecond = second;
    }
    LogMetadata metadata;
    metadata.level = level;
    metadata.time = state.stampedTime;
    metadata.milliseconds = duration_cast<milliseconds>(now - seconds).count();
    metadata.processId = state.processId;
    metadata.threadId = static_cast<std::uint64_t>(::pthread_self());
    state.Dispatch(metadata, text);
  } catch (...) {
    // Logging never fails its caller; this message is lost.
  }
}

void Logger::Log(const LogMetadata& metadata, const std::string& text) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& state = *impl_->state;
    if (!state.Accepts(metadata.level)) {
      return;
    }
    state.Dispatch(metadata, text);
  } catch (...) {
    // As above.
  }
}

void Logger::Shutdown() {
  auto fresh = std::make_unique<Impl::State>();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::swap(fresh, impl_->state);
  }
  fresh.reset();  // closes the old sinks outside the lock
}

Logger& GlobalLogger() {
  // At exit the global logger closes its sinks (a shared file writes every pending line first),
  // as if it were destroyed. The object itself stays: a thread still logging while the process
  // exits finds an empty, disabled logger instead of a destroyed one.
  static Logger& logger = []() -> Logger& {
    static Logger* const instance = new Logger();
    std::atexit([] { instance->Shutdown(); });
    return *instance;
  }();
  return logger;
}

std::reference_wrapper<Logger>& ThreadLogger() {
  thread_local std::reference_wrapper<Logger> binding(GlobalLogger());
  return binding;
}

// --- LogInserter

LogInserter::LogInserter(Logger& logger, LogLevel level) noexcept : logger_(logger), level_(level) {
  try {
    skip_ = level < logger.GetLogLevel();
  } catch (...) {
    skip_ = true;
  }
}

LogInserter::~LogInserter() {
  if (!stream_) {
    return;
  }
  try {
    std::string text = std::move(*stream_).str();
    if (!text.empty()) {
      logger_.Log(level_, text);
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

std::ostream& LogInserter::Stream() {
  if (!stream_) {
    stream_.emplace();
  }
  return *stream_;
}

}  // namespace orvlib::logging
