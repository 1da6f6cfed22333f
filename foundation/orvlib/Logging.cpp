#include "foundation/orvlib/Logging.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// A thread's lines within one second share their time: the two formats the sinks use are
// written once per second and copied after that. Plain data only, so that reaching it costs no
// check whether the thread's copy has been made yet.
void AppendCachedTime(std::string& out, const char* format, const std::tm& time) {
  if (format != kFullTimeFormat && format != kConsoleTimeFormat) {
    AppendTime(out, format, time);
    return;
  }
  struct Cached {
    const char* format;
    int year, month, day, hour, minute, second;
    std::size_t size;
    char text[32];
  };
  thread_local Cached cached{};
  if (cached.format != format || cached.second != time.tm_sec || cached.minute != time.tm_min ||
      cached.hour != time.tm_hour || cached.day != time.tm_mday || cached.month != time.tm_mon ||
      cached.year != time.tm_year) {
    std::string text;
    AppendTime(text, format, time);
    if (text.size() > sizeof cached.text) {  // a year the fast form does not write
      cached.format = nullptr;
      out += text;
      return;
    }
    std::memcpy(cached.text, text.data(), text.size());
    cached.size = text.size();
    cached.format = format;
    cached.year = time.tm_year;
    cached.month = time.tm_mon;
    cached.day = time.tm_mday;
    cached.hour = time.tm_hour;
    cached.minute = time.tm_min;
    cached.second = time.tm_sec;
  }
  out.append(cached.text, cached.size);
}

// Writes value right-aligned in `width` at `at`; answers the end.
template <class Integer>
char* PutRightAligned(char* at, Integer value, std::size_t width, char fill) {
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  const std::size_t length = static_cast<std::size_t>(end - digits);
  for (std::size_t i = length; i < width; ++i) *at++ = fill;
  std::memcpy(at, digits, length);
  return at + length;
}

// True when one of the 8 bytes of `word` is below 0x20 (a control character, tab included).
bool HasControlByte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  return ((word - kOnes * 0x20) & ~word & kOnes * 0x80) != 0;
}

void AppendSanitized(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  text = orvlib::string::RightTrimmed(text, orvlib::string::IsWhitespace);
  // Lines are mostly plain text: it is looked at eight bytes at a time, and what holds no
  // control character is copied at once.
  std::size_t start = 0;
  while (start + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + start, sizeof word);
    if (HasControlByte(word)) break;
    start += 8;
  }
  if (start < text.size() && start + 8 > text.size() && text.size() >= 8) {
    // The last few bytes: the word that ends the text (overlapping the last one looked at).
    std::uint64_t word;
    std::memcpy(&word, text.data() + text.size() - 8, sizeof word);
    if (!HasControlByte(word)) start = text.size();
  }
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = start; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 || byte == '\t') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (byte == '\r') {
      // dropped
    } else if (byte == '\n') {
      out += EMBEDDED_NEWLINE;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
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
  std::string out;
  FormatLogMessageInto(out, timeFormat, metadata, text);
  return out;
}

void FormatLogMessageInto(std::string& out, const char* timeFormat, const LogMetadata& metadata,
                          std::string_view text) {
  ValidateLevel(metadata.level);
  out.clear();
  out.reserve(text.size() + 96);
  AppendCachedTime(out, timeFormat, metadata.time);
  // The rest of the prefix is put together on the stack and appended at once.
  char prefix[128];
  char* at = prefix;
  *at++ = '.';
  const std::int64_t ms = metadata.milliseconds;
  if (ms >= 0 && ms < 1000) {
    at[0] = static_cast<char>('0' + ms / 100);
    at[1] = static_cast<char>('0' + ms / 10 % 10);
    at[2] = static_cast<char>('0' + ms % 10);
    at += 3;
  } else {
    at = PutRightAligned(at, ms, 3, '0');
  }
  // "Z [<pid>:<thread>] " is the same for every line of a thread: written once and kept.
  struct Ids {
    bool made;
    std::int32_t processId;
    std::uint64_t threadId;
    std::size_t size;
    char text[64];
  };
  thread_local Ids ids{};
  if (!ids.made || ids.processId != metadata.processId || ids.threadId != metadata.threadId) {
    char* i = ids.text;
    std::memcpy(i, "Z [", 3);
    i += 3;
    i = PutRightAligned(i, metadata.processId, 5, ' ');
    *i++ = ':';
    i = PutRightAligned(i, metadata.threadId, 5, ' ');
    *i++ = ']';
    *i++ = ' ';
    ids.size = static_cast<std::size_t>(i - ids.text);
    ids.processId = metadata.processId;
    ids.threadId = metadata.threadId;
    ids.made = true;
  }
  std::memcpy(at, ids.text, ids.size);
  at += ids.size;
  *at++ = levelAsText[static_cast<std::size_t>(metadata.level)][0];
  *at++ = ' ';
  out.append(prefix, static_cast<std::size_t>(at - prefix));
  AppendSanitized(out, text);
  out.push_back('\n');
}

std::string FormatFullLogMessage(const LogMetadata& metadata, std::string_view text) {
  return FormatLogMessage(kFullTimeFormat, metadata, text);
}

void FormatFullLogMessageInto(std::string& out, const LogMetadata& metadata,
                              std::string_view text) {
  FormatLogMessageInto(out, kFullTimeFormat, metadata, text);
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
  // The state's level, readable without the lock (a statement's level check); written under it.
  std::atomic<LogLevel> level{LogLevel::Off};

  void PublishLevel() { level.store(state->level, std::memory_order_relaxed); }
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
  impl_->PublishLevel();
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
  impl_->PublishLevel();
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
  impl_->PublishLevel();
}

void Logger::SetupConsole(LogLevel level) {
  ValidateLevel(level);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->state->console = std::make_unique<Console>(level);
  impl_->state->RecomputeLevel();
  impl_->PublishLevel();
}

void Logger::SetupCallback(LogCallback function, LogLevel level) {
  ValidateLevel(level);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->state->callback = std::make_unique<Callback>(std::move(function), level);
  impl_->state->RecomputeLevel();
  impl_->PublishLevel();
}

LogLevel Logger::GetLogLevel() const { return impl_->level.load(std::memory_order_relaxed); }

void Logger::SetLogLevel(LogLevel level) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& state = *impl_->state;
  state.level = level;
  state.ForEachSink([&](auto& sink) { sink.level = level; });
  state.enabled = level != LogLevel::Off;
  impl_->PublishLevel();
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
    impl_->PublishLevel();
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

namespace detail {

// The stream's buffer: appends to one string, with no put area to keep in step.
class TextBuffer final : public std::streambuf {
 public:
  std::string text;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      text.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
};

struct Statement {
  Statement() { stream.imbue(std::locale::classic()); }
  TextBuffer buffer;
  std::ostream stream{&buffer};
  bool busy = false;
  // The stream was handed out (a manipulator may have changed its state) since it was last
  // set back: texts and integers alone never touch it, so most statements need no resetting.
  bool streamUsed = false;
};

}  // namespace detail

namespace {

// A thread's statements reuse one statement (stream and text): making a stream (its locale and
// format state) for every message cost more than formatting the line.
detail::Statement& ThreadStatement() {
  thread_local detail::Statement statement;
  return statement;
}

// Longer texts are not kept for the thread's next statement.
constexpr std::size_t kKeptBufferSize = 4096;

template <class Integer>
void AppendIntegerTo(detail::Statement& statement, Integer value) {
  std::ostream& stream = statement.stream;
  if (statement.streamUsed &&
      (stream.flags() != (std::ios_base::dec | std::ios_base::skipws) || stream.width() != 0)) {
    stream << value;
    return;
  }
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  statement.buffer.text.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

LogInserter::~LogInserter() {
  if (!statement_) {
    return;
  }
  std::string& text = statement_->buffer.text;
  try {
    if (!text.empty()) {
      logger_.Log(level_, text);
    }
  } catch (...) {
    // Logging never fails its caller.
  }
  if (text.capacity() > kKeptBufferSize) {
    std::string().swap(text);
  } else {
    text.clear();
  }
  statement_->busy = false;
}

detail::Statement& LogInserter::Take() {
  if (statement_) {
    return *statement_;
  }
  detail::Statement& thread = ThreadStatement();
  if (!thread.busy) {
    statement_ = &thread;
    // What the last statement left behind (manipulators, a failed state) does not carry over.
    if (thread.streamUsed) {
      std::ostream& stream = thread.stream;
      stream.clear();
      stream.flags(std::ios_base::dec | std::ios_base::skipws);
      stream.width(0);
      stream.precision(6);
      stream.fill(' ');
      thread.streamUsed = false;
    }
  } else {
    own_ = std::make_unique<detail::Statement>();
    statement_ = own_.get();
  }
  statement_->busy = true;
  return *statement_;
}

std::ostream& LogInserter::Stream() {
  detail::Statement& statement = Take();
  statement.streamUsed = true;
  return statement.stream;
}

void LogInserter::AppendText(std::string_view text) { Take().buffer.text.append(text); }

void LogInserter::AppendInteger(long long value) { AppendIntegerTo(Take(), value); }

void LogInserter::AppendInteger(unsigned long long value) { AppendIntegerTo(Take(), value); }

}  // namespace orvlib::logging
