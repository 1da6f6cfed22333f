#pragma once
// Writes zip archives whose bytes depend only on the entries given: times in UTC, every attribute
// from the caller, the WinZip-AES salt too when one is given, so that an archive rebuilt from the
// same entries is identical byte for byte (layout: docs/distribution-formats.md). Entries are
// compressed and encrypted while they are written, in bounded memory. One entry is open at a
// time: its ZipAdder holds the writer's lock until it is destroyed.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "distribution/tarn3/ZipFileRecord.h"
#include "distribution/tarn3/ZipReader.h"

namespace utilities {

class ZipWriter {
 public:
  struct FileInfo {
    std::time_t modified = 0;
    std::time_t accessed = 0;
    std::time_t created = 0;
    std::uint16_t method = 8;
    std::int8_t level = -1;
    std::optional<std::string> password;  // WinZip AES-256, AE-1
    std::optional<std::string> aes_salt;  // 16 bytes or more: the first 16 replace the random salt
    std::optional<std::string> comment;
    std::uint32_t crc = 0;                // raw entries only
    std::uint64_t uncompressed_size = 0;  // raw entries only

    static FileInfo make_default(std::time_t now);
    static FileInfo make_default();
  };

  class ZipAdder {
   public:
    ZipAdder(ZipAdder&&) noexcept;
    ZipAdder& operator=(ZipAdder&&) = delete;
    ~ZipAdder();

    // Throws "Error writing file in zip: wrote <n> bytes, wanted <size>" with the code. An
    // entry that reaches 4 GiB (compressed or not) fails as soon as it does (-109): this writer
    // makes no zip64 records. After a failed write the entry is dropped and what was written of
    // it is cut off the file, so that closing the writer leaves the earlier entries readable.
    void Write(const char* bytes, std::size_t size);
    void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
    // Copies an entry's decoded content; throws "Error reading from zip entry: <code>".
    void Write(ZipReader::Entry& entry);
    // Adds a hash record to the entry's extra field; throws "Cannot set hash: <code>".
    void SetHash(short algorithm, const std::string& digest);
    // Ends the entry (once); throws "Error flushing file in zip: <code>".
    void Finish();
    const ZipFileRecord& GetInfo() const;

   private:
    friend class ZipWriter;
    struct Impl;
    explicit ZipAdder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
  };

  // Creates or truncates the file; failure throws a system error "Failed to create zip file".
  explicit ZipWriter(const std::filesystem::path& archive);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Throws "Error opening file in zip: <code>". Another thread's live adder makes the call
  // wait until it is gone; one of the calling thread's own fails (-102) instead of waiting for
  // ever.
  ZipAdder NewEntry(const std::filesystem::path& name, const FileInfo& info, bool raw = false);
  // Writes the central directory and closes the file; throws "Error closing zip file: <code>"
  // (-102 while the calling thread's adder still lives).
  void Close();

  // The size at which entries and offsets fail (default 4 GiB - 1); for tests that cannot
  // write gigabytes. nullopt restores the default.
  static void setSizeLimitForTesting(std::optional<std::uint64_t> limit);

 private:
  struct Archive;
  std::unique_ptr<Archive> archive_;
  std::mutex mutex_;
  // The thread whose adder holds mutex_, if any.
  std::atomic<std::thread::id> holder_{};
};

}  // namespace utilities
