#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace OrvaneKit {

// Reads a file at explicit offsets with pread, so several threads can share one descriptor
// without sharing or moving its file position. It does not own the descriptor: it never closes
// it, and the descriptor must stay open while the handle is used.
class ThreadSafeFileHandle {
 public:
  // A failed system call, with its errno.
  class Errno : public std::exception {
   public:
    explicit Errno(std::int32_t errorNumber);

    // The `errno` field (a macro name in C++, hence the longer name).
    std::int32_t errorNumber() const { return errorNumber_; }
    // "<system text>. Errno: <n>", or "Errno: <n>" when the system has no text.
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    std::int32_t errorNumber_;
    std::string description_;
  };

  explicit ThreadSafeFileHandle(std::int32_t fileDescriptor) : fileDescriptor_(fileDescriptor) {}

  std::int32_t fileDescriptor() const { return fileDescriptor_; }

  // Up to `count` bytes from `offset`: fewer near the end of the file, none at or after it.
  // Throws Errno when pread fails (EINVAL for a negative count).
  std::vector<std::uint8_t> read(std::int64_t upToCount, std::int64_t fromOffset) const;

 private:
  std::int32_t fileDescriptor_;
};

namespace NSFileHandle {

// A thread-safe reader over the descriptor of an open stdio file handle (a null handle gives a
// reader whose reads fail with EBADF).
ThreadSafeFileHandle asThreadSafe(std::FILE* fileHandle);

}  // namespace NSFileHandle
}  // namespace OrvaneKit
