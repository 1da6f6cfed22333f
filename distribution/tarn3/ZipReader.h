#pragma once
// Reads zip archives from a file or from bytes in memory: entries stored, deflated (8) or
// LZMA-compressed (14), optionally WinZip-AES encrypted, with zip64 central directories and data
// descriptors. Every offset, length and count of the archive is checked against the archive's
// bounds before use; an entry read to its end has its size, CRC-32 and AES code checked.
// Navigation and entry opening are serialised by a recursive lock that an open Entry holds;
// OpenEntryOf opens an entry without it, so that several entries can be read at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "distribution/tarn3/ZipFileRecord.h"

namespace utilities {

const std::optional<std::string>& choose_password(const std::optional<std::string>& given,
                                                  const std::optional<std::string>& fallback);

class ZipReader {
 public:
  // Bytes that the reader borrows: they must outlive it.
  struct Memory {
    std::string_view bytes;
  };

  // A file that cannot be opened throws a system error "Failed to create zip file"; a file that
  // is not a readable archive leaves the reader without entries.
  explicit ZipReader(const std::filesystem::path& archive,
                     const std::optional<std::string>& default_password = std::nullopt);
  explicit ZipReader(Memory archive,
                     const std::optional<std::string>& default_password = std::nullopt);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The code of opening the archive: 0, or why the reader has no entries. Besides an archive
  // that cannot be parsed, one whose directory names two entries alike or lists two entries
  // over the same data does not open (-103).
  std::int32_t OpenResult() const;
  // In words, when the code alone does not say it (two entries of one name, shared data).
  const std::string& OpenProblem() const;

  bool GoToFirstEntry();
  // False at the end of the list; throws "ZipReader: unable to go to next member: <code>".
  bool GoToNextEntry();
  // Throws "ZipReader::Entry: error getting current file info: <code>".
  void GetCurrentEntryInfo(ZipFileRecord& info);

  class Entry {
   public:
    Entry(Entry&&) noexcept;
    Entry& operator=(Entry&&) noexcept;
    ~Entry();
    // Decoded bytes read; 0 at the end (after the checks passed); a negative code on failure.
    std::int32_t Read(void* buffer, std::size_t length);
    // Throws "Error reading from zip file: <code>", followed by the problem when there is one.
    std::string ReadString();
    const ZipFileRecord& GetInfo() const;
    // What made opening or reading fail, when a code alone does not say it (else empty):
    // data longer than the declared size, a local header of another name, a dictionary too
    // large.
    const std::string& Problem() const;

   private:
    friend class ZipReader;
    struct Impl;
    explicit Entry(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
  };

  // Throws "ZipReader::Entry: error opening current file: <code>", followed by the problem in
  // parentheses when there is one.
  Entry OpenCurrentEntry(bool raw = false,
                         const std::optional<std::string>& password = std::nullopt);
  // The entry of a record that GetCurrentEntryInfo gave, opened without the reader's lock: such
  // entries may be read on other threads, several at once, while this thread walks the
  // directory (the archive is only read, with positioned reads). The record's offsets are
  // checked against the archive as for OpenCurrentEntry, which it otherwise equals (the same
  // errors). The reader must outlive the entry.
  Entry OpenEntryOf(const ZipFileRecord& record, bool raw = false,
                    const std::optional<std::string>& password = std::nullopt) const;
  // The name is made relative, with "\" turned into "/", and compared case-sensitively; a
  // missing entry throws "ZipReader::Entry: error opening file in zip: <code>".
  Entry OpenEntry(const std::filesystem::path& name, bool raw = false,
                  const std::optional<std::string>& password = std::nullopt);

  // The 32 raw bytes of the first SHA-256 hash record (algorithm 23, digest size 32) in the
  // entry's extra field, or the empty text.
  static std::string GetHash(const ZipFileRecord& info);

 private:
  Entry OpenWith(std::unique_ptr<Entry::Impl> impl, bool raw,
                 const std::optional<std::string>& password) const;

  struct Archive;
  std::unique_ptr<Archive> archive_;
  std::recursive_mutex mutex_;
  std::optional<std::string> default_password_;
};

}  // namespace utilities
