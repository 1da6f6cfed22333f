#pragma once
// Files replaced whole: content goes to a temporary file beside the target, which is renamed onto
// the target only when complete, so readers see the old file or the new one, never a part.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "foundation/orvlib/Raii.h"

namespace orvlib::file {

// Names "<folder>/~<file name>~<thread id>~<counter>.tmp" for a target and creates nothing.
// Commit() renames the temporary file onto the target (5 tries, 100 ms apart); after a commit,
// Commit() and Abort() do nothing. Abort() and destruction remove an uncommitted temporary file.
// A move hands the temporary file, and the duty to commit or remove it, to the new object.
class SafeFileCommitter {
 public:
  explicit SafeFileCommitter(const std::filesystem::path& target);
  SafeFileCommitter(SafeFileCommitter&& other) noexcept;
  SafeFileCommitter& operator=(SafeFileCommitter&& other) noexcept;
  SafeFileCommitter(const SafeFileCommitter&) = delete;
  SafeFileCommitter& operator=(const SafeFileCommitter&) = delete;
  ~SafeFileCommitter();

  const std::filesystem::path& GetTempFile() const { return temp_; }
  const std::filesystem::path& GetTarget() const { return target_; }
  bool IsCommitted() const { return committed_; }

  // Throws a system error "Failed to commit <temp> to <target>" with the last error number.
  void Commit();
  void Abort() noexcept;

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool committed_ = false;  // also set once moved from: nothing left to do
};

// A committer whose temporary file is open for reading and writing (created, truncated, 0600).
class SafeFileWriter {
 public:
  explicit SafeFileWriter(const std::filesystem::path& target);
  SafeFileWriter(SafeFileWriter&&) noexcept = default;
  SafeFileWriter& operator=(SafeFileWriter&&) noexcept = default;
  ~SafeFileWriter();

  const std::filesystem::path& GetTempFile() const { return committer_.GetTempFile(); }

  // One write() of up to `length` bytes; returns the count written.
  std::size_t Write(const void* data, std::size_t length);
  // Every byte, writing again after short writes.
  void Write(std::string_view bytes);
  void Write(const std::vector<std::uint8_t>& bytes);
  void Flush();
  // Flush, close, rename onto the target.
  void Commit();
  void Abort() noexcept;

 private:
  SafeFileCommitter committer_;
  raii::FileHandle file_;
};

}  // namespace orvlib::file
