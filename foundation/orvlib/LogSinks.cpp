/*
 * Delivers formatted log lines to files, the console or a callback, each sink first dropping
 * messages below its own level. The file sinks share helpers that open, check, measure and roll a
 * file. SingleFile and RollingFile write on the calling thread. SharedRollingFile queues lines for
 * its own thread, which writes them in batches under a lock file so that several processes can
 * share one log.
 */
#include "foundation/orvlib/LogSinks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "foundation/orvlib/StringUtils.h"
#include "foundation/orvlib/TimeConvert.h"

namespace orvlib::logging {
namespace {

namespace fs = std::filesystem;
using orvlib::raii::FileHandle;
using namespace std::chrono_literals;

constexpr int kOpenAttempts = 5;
constexpr int kRenameAttempts = 5;
constexpr int kLockAttempts = 5;
constexpr int kGenerations = 5;
// Rounds of lock attempts a stopping writer still makes while another process holds the lock.
constexpr int kStoppingLockRounds = 20;

// A message at exactly the threshold passes; this relies on LogLevel being ordered from least to
// most severe.
bool Passes(LogLevel message, LogLevel threshold) { return message >= threshold; }

// Opens for appending without blocking: a FIFO in the file's place would otherwise hold open()
// until a reader came. The descriptor is made blocking again (ValidateFile refuses a FIFO).
int OpenForAppend(const fs::path& path) {
  // O_APPEND puts each write at the current end, so processes sharing the file do not overwrite
  // one another. O_NOFOLLOW refuses a symbolic link as the last path element, and mode 0600 keeps
  // a new file to its owner.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return fd;
}

// Why a descriptor (or its open) is refused, for the one report of a path.
std::string RefusalReason(const fs::path& path, int fd, int openError) {
  struct stat st {};
  // Without a descriptor the path itself is examined, using lstat so that a link is seen as a
  // link. A link then falls through to the open's own error text.
  const bool known = fd >= 0 ? ::fstat(fd, &st) == 0 : ::lstat(path.c_str(), &st) == 0;
  // A FIFO without a reader fails the non-blocking open (ENXIO); say what it is.
  if (known && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return "not a regular file";
  }
  if (fd < 0) {
    return std::strerror(openError);
  }
  return "more than one hard link";
}

// A refused log or lock path is said once per process on standard error: the logger has no
// other place to say it, and silence would hide that nothing is logged.
void ReportRefusedPath(const fs::path& path, const std::string& reason) {
  // Never destroyed, so a thread that still logs during process exit finds them intact.
  static std::mutex& mutex = *new std::mutex();
  static std::set<std::string>& reported = *new std::set<std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  if (!reported.insert(path.native()).second) {
    return;
  }
  std::fprintf(stderr, "orvlib: not logging to %s: %s\n", path.c_str(), reason.c_str());
}

}  // namespace

// Tries the open five times with 10 ms pauses, then returns an invalid handle instead of throwing;
// the sinks test for that or let their writes fail.
FileHandle OrvaneCreateFile(const fs::path& path, OpenMode mode) {
  FileHandle fd;
  int openError = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    fd.Reset(OpenForAppend(path));
    if (fd.IsValid()) {
      break;
    }
    // Saved at once, because the sleep may change errno.
    openError = errno;
    orvlib::time::SleepFor(10ms);
  }
  if (!ValidateFile(fd.Get())) {
    ReportRefusedPath(path, RefusalReason(path, fd.Get(), openError));
    return FileHandle();
  }
  // Truncation waits until the file has passed the check; O_TRUNC in the open would already have
  // emptied a file that is then refused.
  if (mode == OpenMode::Truncate) {
    ::lseek(fd.Get(), 0, SEEK_SET);
    (void)::ftruncate(fd.Get(), 0);
  } else {
    ::lseek(fd.Get(), 0, SEEK_END);
  }
  return fd;
}

bool ValidateFile(int fd) {
  if (!FileHandle::IsValid(fd)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return true;
  }
  // A second hard link means the same content is also reachable under another name, so such a file
  // is refused.
  return S_ISREG(st.st_mode) && st.st_nlink <= 1;
}

std::uint64_t GetFileSizeOnDiskFromHandle(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

long orvaneWriteFile(int fd, const std::string& line) {
  return ::write(fd, line.data(), line.size());
}

// Waits until the kernel has handed the data to the disk, so it is costly to call for each line.
void FlushFileHandle(int fd) { (void)::fsync(fd); }

FileHandle OpenLockFile(const fs::path& path) {
  fs::path lockPath = path;
  lockPath += ".lock";
  // No O_TRUNC: the lock file carries no content, and truncating through a hard link would
  // empty someone else's file.
  FileHandle fd(OpenForAppend(lockPath));
  const int openError = errno;
  if (!ValidateFile(fd.Get())) {
    ReportRefusedPath(lockPath, RefusalReason(lockPath, fd.Get(), openError));
    return FileHandle();
  }
  return fd;
}

// Puts the number before the extension: "app.log" with 1 becomes "app.1.log", and "app" becomes
// "app.1".
fs::path GenerationPath(const fs::path& path, int generation) {
  std::string extension(".");
  extension.append(std::to_string(generation));
  extension.append(path.extension().native());
  fs::path result = path;
  result.replace_extension(extension);
  return result;
}

void RenameFileOrThrow(const fs::path& from, const fs::path& to) {
  for (int attempt = 1;; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
      return;
    }
    int error = orvlib::string::GetLastError();
    // A missing source counts as done: until enough rollovers have happened, the higher
    // generations do not exist.
    if (orvlib::string::IsNotFoundError(error)) {
      return;
    }
    if (attempt == kRenameAttempts) {
      orvlib::string::ThrowSystemError(error, "Failed to commit " +
                                                  orvlib::string::PathToUtf8(from) + " to " +
                                                  orvlib::string::PathToUtf8(to));
    }
    orvlib::time::SleepFor(10ms);
  }
}

// Shifts the old files up by one, then moves the live file to generation 1 and opens a new one. If
// a shift throws, fd is still the open live file; if the last move throws, the file is reopened
// for appending before the error goes on.
void Rollover(const fs::path& path, FileHandle& fd) {
  // Runs from the highest number down, 4 to 5, then 3 to 4, and so on, so each target has already
  // been moved away. The old generation 5 is replaced and lost.
  for (int n = kGenerations - 1; n >= 1; --n) {
    RenameFileOrThrow(GenerationPath(path, n), GenerationPath(path, n + 1));
  }
  fd.Reset();
  try {
    RenameFileOrThrow(path, GenerationPath(path, 1));
  } catch (...) {
    fd = OrvaneCreateFile(path, OpenMode::Append);
    throw;
  }
  fd = OrvaneCreateFile(path, OpenMode::Truncate);
}

// --- SingleFile

SingleFile::SingleFile(const fs::path& path, LogLevel level, OpenMode mode)
    : level(level),
      fd_(OrvaneCreateFile(path,
                           mode == OpenMode::Truncate ? OpenMode::Truncate : OpenMode::Append)) {}

void SingleFile::Log(const LogMetadata& metadata, const std::string& text) {
  if (!fd_.IsValid() || !Passes(metadata.level, level)) {
    return;
  }
  // line_ is a member reused between calls to save allocations, so two threads must not be in this
  // method at once.
  FormatFullLogMessageInto(line_, metadata, text);
  (void)orvaneWriteFile(fd_.Get(), line_);
}

// --- RollingFile

RollingFile::RollingFile(const fs::path& path, LogLevel level, std::uint64_t maximumSize)
    : level(level),
      path_(path),
      maximumSize_(maximumSize),
      fd_(OrvaneCreateFile(path, OpenMode::Append)),
      currentSize_(GetFileSizeOnDiskFromHandle(fd_.Get())) {}

// Writes first and checks afterwards, so the line that crosses the limit stays in the old file.
// With a maximum of 100, a size of 90 and a 20-byte line, the file reaches 110 and is then rolled.
void RollingFile::Log(const LogMetadata& metadata, const std::string& text) {
  if (!fd_.IsValid() || !Passes(metadata.level, level)) {
    return;
  }
  FormatFullLogMessageInto(line_, metadata, text);
  long written = orvaneWriteFile(fd_.Get(), line_);
  if (written > 0) {
    currentSize_ += static_cast<std::uint64_t>(written);
  }
  if (currentSize_ <= maximumSize_) {
    return;
  }
  // The running count can differ from the disk when something else changes the file, so the real
  // size decides before anything is renamed.
  currentSize_ = GetFileSizeOnDiskFromHandle(fd_.Get());
  if (currentSize_ <= maximumSize_) {
    return;
  }
  try {
    Rollover(path_, fd_);
    currentSize_ = 0;
  } catch (...) {
    // The file was not moved aside, so its true size is taken again and the next line retries the
    // rollover.
    currentSize_ = GetFileSizeOnDiskFromHandle(fd_.Get());
    throw;
  }
}

// --- SharedRollingFile

SharedRollingFile::LockFile::LockFile(int fd) : fd_(fd) { TryLock(); }

SharedRollingFile::LockFile::~LockFile() { Unlock(); }

// Makes five attempts 100 ms apart, about half a second, then throws the last error. EWOULDBLOCK
// means another holder has the lock, and WriteBatch turns it into LockBusy.
void SharedRollingFile::LockFile::TryLock() {
  int error = 0;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      return;
    }
    error = orvlib::string::GetLastError();
    orvlib::time::SleepFor(100ms);
  }
  orvlib::string::ThrowSystemError(error, "Unable to lock logging lockfile");
}

void SharedRollingFile::LockFile::Unlock() { (void)::flock(fd_, LOCK_UN); }

SharedRollingFile::SharedRollingFile(const fs::path& path, LogLevel level,
                                     std::uint64_t maximumSize)
    : level(level),
      path_(path),
      maximumSize_(maximumSize),
      lockFd_(OpenLockFile(path)),
      fd_(OrvaneCreateFile(path, OpenMode::Append)) {
  // Started in the body, after the members are initialised, because the thread uses them at once.
  writer_ = std::thread([this] { WritingThread(); });
}

SharedRollingFile::~SharedRollingFile() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the writer cannot miss it between testing its condition and
    // going to sleep. The join then waits while the remaining lines are written or given up.
    stop_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

// Only formats and queues the line, so the caller never waits for the disk or for another
// process's lock.
void SharedRollingFile::Log(const LogMetadata& metadata, const std::string& text) {
  if (!Passes(metadata.level, level)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(FormatFullLogMessage(metadata, text));
  }
  wake_.notify_one();
}

void SharedRollingFile::WritingThread() {
  std::vector<std::string> batch;
  int stoppingRounds = 0;
  for (;;) {
    bool stop = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A batch held back by a busy lock also satisfies the condition, so it is retried at once,
      // without waiting for a new line.
      wake_.wait(lock, [&] { return stop_ || !pending_.empty() || !batch.empty(); });
      stop = stop_;
      // Lines held back by a busy lock stay ahead of the new ones.
      batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                   std::make_move_iterator(pending_.end()));
      pending_.clear();
    }
    if (batch.empty()) {
      // Stopping ends the thread only when no lines are left, so lines queued before the stop get
      // their attempt first.
      if (stop) {
        return;
      }
      continue;
    }
    BatchResult result = WriteBatch(batch);
    // Before a stop, busy rounds repeat without limit. Once stopping, 20 of them are retried and
    // the 21st drops the lines; at about half a second each, the destructor can wait over ten
    // seconds.
    if (result == BatchResult::LockBusy && (!stop || ++stoppingRounds <= kStoppingLockRounds)) {
      continue;  // another process is writing: keep the lines and try again
    }
    batch.clear();
  }
}

void SharedRollingFile::RollIfAbove(std::uint64_t& size) {
  if (size <= maximumSize_) {
    return;
  }
  size = GetFileSizeOnDiskFromHandle(fd_.Get());
  if (size <= maximumSize_) {
    return;
  }
  try {
    Rollover(path_, fd_);
    size = 0;
  } catch (...) {
    // The file could not be moved aside; Rollover left it open, so keep writing to it.
    size = GetFileSizeOnDiskFromHandle(fd_.Get());
  }
}

SharedRollingFile::BatchResult SharedRollingFile::WriteBatch(
    const std::vector<std::string>& batch) {
  try {
    // Held for the whole batch, so rollovers by cooperating processes cannot interleave with it.
    // The lock is on a separate file because the log itself gets renamed.
    LockFile lock(lockFd_.Get());
    if (!fd_.IsValid()) {
      fd_ = OrvaneCreateFile(path_, OpenMode::Append);
    }
    std::uint64_t size = GetFileSizeOnDiskFromHandle(fd_.Get());
    // Files are rolled only above the limit, so with the same maximum in each process, a
    // descriptor left on a rolled file shows itself by its size.
    if (size > maximumSize_) {
      // Another process may have rolled the file over: look at the path, not our old descriptor.
      fd_ = OrvaneCreateFile(path_, OpenMode::Append);
      size = GetFileSizeOnDiskFromHandle(fd_.Get());
      RollIfAbove(size);
      size = GetFileSizeOnDiskFromHandle(fd_.Get());
    }
    for (const std::string& line : batch) {
      long written = orvaneWriteFile(fd_.Get(), line);
      if (written > 0) {
        size += static_cast<std::uint64_t>(written);
      }
      RollIfAbove(size);
    }
    // Flushed once per batch, and before the lock is released at the end of this block.
    FlushFileHandle(fd_.Get());
  } catch (const std::system_error& error) {
    // Comes from taking the lock, before any line is written, so retrying the batch cannot write a
    // line twice. Other errors end the batch, and its unwritten lines are dropped.
    if (error.code().value() == EWOULDBLOCK) {
      return BatchResult::LockBusy;
    }
  } catch (...) {
    // Nothing else can be done for these lines.
  }
  return BatchResult::Written;
}

// --- Console

Console::Console(LogLevel level) : level(level) {}

void Console::Log(const LogMetadata& metadata, const std::string& text) {
  // A descriptor of -1 turns the console sink off.
  if (fd_ == -1 || !Passes(metadata.level, level)) {
    return;
  }
  std::string line = FormatConsoleLogMessage(metadata, text);
  (void)::write(fd_, line.data(), line.size());
}

// --- Callback

Callback::Callback(LogCallback function, LogLevel level)
    : level(level), function_(std::move(function)) {}

void Callback::Log(const LogMetadata& metadata, const std::string& text) {
  // An empty callback makes the sink do nothing.
  if (!function_ || !Passes(metadata.level, level)) {
    return;
  }
  function_(metadata, text);
}

}  // namespace orvlib::logging
