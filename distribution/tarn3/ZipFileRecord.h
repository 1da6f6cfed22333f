#pragma once
// What the archive layer knows about one entry: the fields of its central-directory header with
// the sizes, times and encryption settings its extra fields give.

#include <cstdint>
#include <ctime>
#include <string>

namespace utilities {

struct ZipFileRecord {
  std::uint16_t version_madeby = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flag = 0;
  std::uint16_t compression_method = 0;  // the real method, also for AES entries (not 99)
  std::time_t modified_date = 0;
  std::time_t accessed_date = 0;
  std::time_t creation_date = 0;
  std::uint32_t crc = 0;
  std::int64_t compressed_size = 0;
  std::int64_t uncompressed_size = 0;
  std::uint32_t disk_number = 0;
  std::int64_t disk_offset = 0;  // of the local header
  std::uint16_t internal_fa = 0;
  std::uint32_t external_fa = 0;
  std::string filename;
  std::string extrafield;  // the central directory's extra field, as stored
  std::string comment;
  bool zip64 = false;
  std::uint16_t aes_version = 0;  // 0: not WinZip-AES encrypted
  std::uint8_t aes_strength = 0;

  // A folder entry: the name ends with "/" or the attributes say so.
  bool IsDirectory() const;
  // A symbolic link stored by a Unix host.
  bool IsSymlink() const;
};

}  // namespace utilities
