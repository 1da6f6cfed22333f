#pragma once
// The five sinks a Logger can hold, one of each, and the file operations they share.
// Sinks are called under their logger's mutex; the shared rolling file adds its own writer thread.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/orvlib/Logging.h"
#include "foundation/orvlib/Raii.h"

namespace orvlib::logging {

// Opens for appending (O_NOFOLLOW: a link is never followed into another file; O_NONBLOCK: a FIFO
// cannot hold the open), 5 attempts 10 ms apart; refuses what is not a regular file and a file
// with more than one hard link; Truncate empties it after those checks. Returns an invalid
// handle on failure, and says so once per path on standard error.
orvlib::raii::FileHandle OrvaneCreateFile(const std::filesystem::path& path, OpenMode mode);
bool ValidateFile(int fd);
std::uint64_t GetFileSizeOnDiskFromHandle(int fd);
long orvaneWriteFile(int fd, const std::string& line);
void FlushFileHandle(int fd);
// "<path>.lock", opened like the log file: refused when it is a link, not a regular file or
// hard-linked (said once per path on standard error).
orvlib::raii::FileHandle OpenLockFile(const std::filesystem::path& path);

// Generation n (1 newest .. 5 oldest): x.log -> x.<n>.log, x -> x.<n>.
std::filesystem::path GenerationPath(const std::filesystem::path& path, int generation);
// Renames, treating a missing source as done; 5 attempts 10 ms apart, then a system error
// "Failed to commit <from> to <to>".
void RenameFileOrThrow(const std::filesystem::path& from, const std::filesystem::path& to);
// Shifts the generations, moves the file to generation 1 and starts it anew. When moving the
// file fails, the descriptor is reopened on the path before the error is raised, so the sink
// keeps logging.
void Rollover(const std::filesystem::path& path, orvlib::raii::FileHandle& fd);

class SingleFile {
 public:
  SingleFile(const std::filesystem::path& path, LogLevel level, OpenMode mode);
  void Log(const LogMetadata& metadata, const std::string& text);
  LogLevel level = LogLevel::Off;

 private:
  orvlib::raii::FileHandle fd_;
  std::string line_;  // reused for every line (sinks run under the logger's lock)
};

class RollingFile {
 public:
  RollingFile(const std::filesystem::path& path, LogLevel level, std::uint64_t maximumSize);
  void Log(const LogMetadata& metadata, const std::string& text);
  const std::filesystem::path& Path() const { return path_; }
  LogLevel level = LogLevel::Off;

 private:
  std::filesystem::path path_;
  std::uint64_t maximumSize_;
  std::string line_;  // reused for every line
  orvlib::raii::FileHandle fd_;
  std::uint64_t currentSize_ = 0;
};

// Several processes may log to one path: each batch of lines is written under an exclusive
// lock on "<path>.lock", by a writer thread of the sink, so callers do no file work.
class SharedRollingFile {
 public:
  SharedRollingFile(const std::filesystem::path& path, LogLevel level, std::uint64_t maximumSize);
  ~SharedRollingFile();  // writes every queued line before it returns
  SharedRollingFile(const SharedRollingFile&) = delete;
  SharedRollingFile& operator=(const SharedRollingFile&) = delete;

  void Log(const LogMetadata& metadata, const std::string& text);
  const std::filesystem::path& Path() const { return path_; }
  LogLevel level = LogLevel::Off;

  class LockFile {
   public:
    explicit LockFile(int fd);  // throws a system error when the lock cannot be taken
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

   private:
    void TryLock();
    void Unlock();
    int fd_;
  };

 private:
  enum class BatchResult { Written, LockBusy };
  void WritingThread();
  BatchResult WriteBatch(const std::vector<std::string>& batch);
  void RollIfAbove(std::uint64_t& size);

  std::filesystem::path path_;
  std::uint64_t maximumSize_;
  orvlib::raii::FileHandle lockFd_;
  orvlib::raii::FileHandle fd_;  // touched by the writer thread only
  bool stop_ = false;
  std::vector<std::string> pending_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread writer_;
};

class Console {
 public:
  explicit Console(LogLevel level);
  void Log(const LogMetadata& metadata, const std::string& text);
  LogLevel level = LogLevel::Off;

 private:
  int fd_ = 2;
};

class Callback {
 public:
  Callback(LogCallback function, LogLevel level);
  void Log(const LogMetadata& metadata, const std::string& text);
  LogLevel level = LogLevel::Off;

 private:
  LogCallback function_;
};

}  // namespace orvlib::logging
