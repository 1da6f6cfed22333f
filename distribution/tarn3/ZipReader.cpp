/*
 * Reads zip archives from a file or from memory through one RandomAccess interface. Opening
 * locates the end record, caches a directory of moderate size and checks it for repeated names and
 * overlapping data; the outcome is stored, and navigation and opening refuse to work unless it is
 * kOk. GoTo maintains one current entry, whose record is copied into each Entry opened from it. An
 * Entry pulls bytes through a window on the archive, an optional AES stream and a decoder, and is
 * judged once the decoder reports its end.
 */
#include "distribution/tarn3/ZipReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "distribution/tarn3/ZipCodes.h"
#include "distribution/tarn3/ZipFormat.h"
#include "distribution/tarn3/ZipLayout.h"
#include "distribution/tarn3/ZipStream.h"
#include "foundation/orvlib/Raii.h"
#include "foundation/orvlib/StringUtils.h"
#include "platform/foundation/Files.h"

namespace utilities {

using namespace utilities::zip;

// Returns a reference to one of its arguments, so both must outlive the use. A given but empty
// password still wins over the fallback; Entry::Impl::Open then refuses it for an encrypted entry.
const std::optional<std::string>& choose_password(const std::optional<std::string>& given,
                                                  const std::optional<std::string>& fallback) {
  return given ? given : fallback;
}

namespace {

// Owns the descriptor. pread takes the offset as an argument and leaves the file position alone,
// so several open entries can read through one descriptor without disturbing each other.
class FileSource final : public RandomAccess {
 public:
  FileSource(orvlib::raii::FileHandle file, std::uint64_t size)
      : file_(std::move(file)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  std::int32_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override {
    // Written with a subtraction so that offset + size cannot overflow. In a file of 100 bytes,
    // offset 90 with size 20 fails because 20 exceeds the remaining 10.
    if (offset > size_ || size > size_ - offset) {
      return kReadError;
    }
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
      // pread may deliver less than was asked, hence the loop: kOk means the whole range was
      // filled.
      ssize_t n = ::pread(file_.Get(), out, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // A count of 0 here means the file has become shorter than the size taken at opening; it is
      // an error like any other failed read.
      if (n <= 0) {
        return kReadError;
      }
      out += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return kOk;
  }

 private:
  orvlib::raii::FileHandle file_;
  std::uint64_t size_;
};

// Holds a view, not a copy: the caller's bytes must stay alive and unchanged while the reader or
// one of its entries is in use.
class MemorySource final : public RandomAccess {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  std::int32_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override {
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      return kReadError;
    }
    // An empty range may come with null pointers, which memcpy does not allow even for size 0.
    if (size > 0) {
      std::memcpy(buffer, bytes_.data() + offset, size);
    }
    return kOk;
  }

 private:
  std::string_view bytes_;
};

// Fills the record's 64-bit fields and times from the extra fields of a central header.
void ApplyExtraFields(std::string_view extra, ZipFileRecord& record, bool wantSize, bool wantCsize,
                      bool wantOffset, bool wantDisk, std::int32_t& result) {
  // NTFS times win over the Unix time in either order: a later Unix record is skipped, an earlier
  // one is overwritten.
  bool haveNtfsTimes = false;
  for (std::size_t pos = 0; pos + 4 <= extra.size();) {
    const std::uint16_t id = layout::Get16(extra, pos);
    const std::uint16_t size = layout::Get16(extra, pos + 2);
    // The loop condition guarantees four bytes at `pos`, so this subtraction cannot wrap.
    if (size > extra.size() - pos - 4) {
      break;  // a record that claims more than the field holds ends the walk
    }
    std::string_view data = extra.substr(pos + 4, size);
    pos += 4 + size;
    if (id == kExtraZip64) {
      std::size_t at = 0;
      // A zip64 record holds values just for the header fields that were saturated, in a fixed
      // order, so `at` advances for wanted fields alone. If the offset is the one saturated field,
      // it is read from bytes 0 to 7; with both sizes saturated too, from bytes 16 to 23.
      auto take64 = [&](std::int64_t& field) {
        if (at + 8 > data.size()) {
          result = kFormatError;
          return;
        }
        const std::uint64_t value = layout::Get64(data, at);
        at += 8;
        // The record's fields are signed, so a value above INT64_MAX would turn negative.
        if (value > static_cast<std::uint64_t>(INT64_MAX)) {
          result = kFormatError;
          return;
        }
        field = static_cast<std::int64_t>(value);
      };
      if (wantSize) take64(record.uncompressed_size);
      if (wantCsize) take64(record.compressed_size);
      if (wantOffset) take64(record.disk_offset);
      if (wantDisk) {
        if (at + 4 > data.size()) {
          result = kFormatError;
        } else {
          record.disk_number = layout::Get32(data, at);
        }
      }
      record.zip64 = true;
      // Marks the requests as answered: the check after the loop then passes, and a second zip64
      // record changes nothing. A value that was too short or too large has already been noted in
      // `result`.
      wantSize = wantCsize = wantOffset = wantDisk = false;
    } else if (id == kExtraNtfs && data.size() >= 4) {
      // Starts at 4 because the NTFS field opens with four reserved bytes; tagged attributes
      // follow.
      for (std::size_t at = 4; at + 4 <= data.size();) {
        const std::uint16_t tag = layout::Get16(data, at);
        const std::uint16_t tagSize = layout::Get16(data, at + 2);
        if (tagSize > data.size() - at - 4) {
          break;
        }
        // Tag 1 carries three FILETIME values of 8 bytes each, hence the 24.
        if (tag == 1 && tagSize >= 24) {
          record.modified_date = layout::FileTimeToUnix(layout::Get64(data, at + 4));
          record.accessed_date = layout::FileTimeToUnix(layout::Get64(data, at + 12));
          record.creation_date = layout::FileTimeToUnix(layout::Get64(data, at + 20));
          haveNtfsTimes = true;
        }
        at += 4 + tagSize;
      }
    } else if (id == kExtraUnixTime && !haveNtfsTimes && data.size() >= 5 && (data[0] & 1)) {
      // Bit 0 of the flag byte announces the modification time. The signed cast keeps times before
      // 1970: 0xffffffff is read as -1, one second before the epoch.
      record.modified_date = static_cast<std::int32_t>(layout::Get32(data, 1));
    } else if (id == kExtraAes && data.size() >= 7) {
      // Method 99 is a placeholder in the header; the real method stands in bytes 5 and 6 of this
      // field. For other methods the field is ignored, which leaves aes_version at 0.
      if (record.compression_method == kMethodAes) {
        record.aes_version = layout::Get16(data, 0);
        record.aes_strength = static_cast<std::uint8_t>(data[4]);
        record.compression_method = layout::Get16(data, 5);
      }
    }
  }
  if (wantSize || wantCsize || wantOffset || wantDisk) {
    result = kFormatError;  // a field says "see zip64" and there is none
  }
}

}  // namespace

// The trailing slash decides first, whatever the host. Otherwise the attributes depend on the high
// byte of version_madeby: a Unix host keeps its file mode in the upper 16 bits, other hosts are
// judged by the DOS directory bit 0x10.
bool ZipFileRecord::IsDirectory() const {
  if (!filename.empty() && filename.back() == '/') {
    return true;
  }
  if ((version_madeby >> 8) == kHostUnix) {
    return ((external_fa >> 16) & S_IFMT) == S_IFDIR;
  }
  return (external_fa & 0x10) != 0;
}

bool ZipFileRecord::IsSymlink() const {
  return (version_madeby >> 8) == kHostUnix && ((external_fa >> 16) & S_IFMT) == S_IFLNK;
}

// State behind the reader. Source, directory range, cache and localOffsets are set while opening
// and stay fixed afterwards; GoTo changes just the current-entry fields. It takes no lock itself,
// so the ZipReader methods that move the position hold mutex_ around it.
struct ZipReader::Archive {
  std::unique_ptr<RandomAccess> source;
  std::int32_t openResult = kOk;
  // Stays empty unless CheckDirectory refuses the archive; other opening failures are told by
  // openResult alone.
  std::string openProblem;
  // The local header offsets of the directory's entries, ascending: an entry's data must end
  // before the next entry's local header.
  std::vector<std::uint64_t> localOffsets;
  std::uint64_t cdOffset = 0;
  std::uint64_t cdEnd = 0;
  std::uint64_t entryCount = 0;
  // Current entry.
  bool positioned = false;
  // Separates "walked past the last entry" from "not positioned", which GoToNextEntry reports in
  // different ways.
  bool atEnd = false;
  std::uint64_t index = 0;
  std::uint64_t position = 0;
  std::uint64_t nextPosition = 0;
  ZipFileRecord record;

  // The central directory read once, when it is not larger than this: walking and searching it
  // then costs no read of the file per header.
  static constexpr std::uint64_t kMaxCachedDirectory = 64u << 20;
  // Empty means not cached, and ReadString then goes to the source.
  std::string directory;

  // Serves a range from the cached directory if it lies wholly inside, and from the source
  // otherwise, as for local headers. The conditions run in this order so that no subtraction
  // wraps.
  std::int32_t ReadString(std::uint64_t offset, std::size_t size, std::string& out) const {
    if (!directory.empty() && offset >= cdOffset && offset - cdOffset <= directory.size() &&
        size <= directory.size() - (offset - cdOffset)) {
      out.assign(directory, static_cast<std::size_t>(offset - cdOffset), size);
      return kOk;
    }
    out.resize(size);
    return source->ReadAt(offset, out.data(), size);
  }

  // Finds the directory and sets cdOffset, cdEnd and entryCount, from the zip64 records where
  // needed. On success the directory fills [cdOffset, cdEnd) and ends no later than the first end
  // record.
  std::int32_t Open() {
    const std::uint64_t size = source->Size();
    if (size < kEndOfCentralSize) {
      return kFormatError;
    }
    // The end record lies within the last 22 + 65535 bytes; search backwards from the end.
    const std::uint64_t tailSize = std::min<std::uint64_t>(size, kEndOfCentralSize + 0xffff);
    std::string tail;
    std::int32_t err = ReadString(size - tailSize, tailSize, tail);
    if (err != kOk) {
      return err;
    }
    std::uint64_t eocd = 0;
    bool found = false;
    // The decrement happens in the condition, so the first place tried is tail.size() - 22, the
    // last one where a full record fits. A tail of 100 bytes is searched from 78 down to 0.
    for (std::size_t at = tail.size() - kEndOfCentralSize + 1; at-- > 0;) {
      // The signature may also occur inside the archive comment. Such a match is passed over when
      // the comment length it claims would run past the end of the file.
      if (layout::Get32(tail, at) == kEndOfCentralSignature &&
          layout::Get16(tail, at + 20) <= tail.size() - at - kEndOfCentralSize) {
        eocd = size - tailSize + at;
        std::string_view record = std::string_view(tail).substr(at, kEndOfCentralSize);
        entryCount = layout::Get16(record, 10);
        std::uint64_t cdSize = layout::Get32(record, 12);
        cdOffset = layout::Get32(record, 16);
        std::uint64_t limit = eocd;
        // A saturated field points to zip64, whose locator stands directly before the end record.
        // If no locator is found there, the values are taken literally, as an archive may hold
        // exactly 65535 entries.
        if ((entryCount == 0xffff || cdSize == 0xffffffff || cdOffset == 0xffffffff) &&
            eocd >= kZip64LocatorSize) {
          std::string locator;
          if (ReadString(eocd - kZip64LocatorSize, kZip64LocatorSize, locator) == kOk &&
              layout::Get32(locator, 0) == kZip64LocatorSignature) {
            const std::uint64_t zip64End = layout::Get64(locator, 8);
            std::string end64;
            // The zip64 end record must fit between its stated offset and the locator. The first
            // condition has to come first, because it keeps the subtraction in the second from
            // wrapping.
            if (zip64End > eocd - kZip64LocatorSize ||
                eocd - kZip64LocatorSize - zip64End < kZip64EndSize ||
                ReadString(zip64End, kZip64EndSize, end64) != kOk ||
                layout::Get32(end64, 0) != kZip64EndSignature) {
              return kFormatError;
            }
            entryCount = layout::Get64(end64, 32);
            cdSize = layout::Get64(end64, 40);
            cdOffset = layout::Get64(end64, 48);
            limit = zip64End;
          }
        }
        // Each header takes at least 46 bytes, so a directory of 460 bytes can hold at most 10
        // entries. This bounds the count before anything is sized by it or loops over it.
        if (cdOffset > limit || cdSize > limit - cdOffset ||
            entryCount > cdSize / kCentralHeaderSize) {
          return kFormatError;
        }
        cdEnd = cdOffset + cdSize;
        found = true;
        break;
      }
    }
    if (!found) {
      return kFormatError;
    }
    if (cdEnd - cdOffset <= kMaxCachedDirectory) {
      // Read into a local first: a failed read returns without leaving a partly filled cache in
      // `directory`.
      std::string bytes;
      if (std::int32_t err = ReadString(cdOffset, cdEnd - cdOffset, bytes); err != kOk) {
        return err;
      }
      directory = std::move(bytes);
    }
    return CheckDirectory();
  }

  // Walks the whole directory once: two entries of one name, or two entries whose data overlap
  // (one stream listed twice), make the archive unreadable. A header that cannot be read ends
  // the walk; navigation meets it with its own error.
  std::int32_t CheckDirectory() {
    // Names are compared byte for byte as stored, so "a.txt" and "A.txt" count as two entries.
    std::unordered_set<std::string> names;
    // The count comes from the archive, so the space reserved in advance is capped at 1048576
    // names; the set still grows beyond that if needed.
    names.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entryCount, 1u << 20)));
    struct Extent {
      std::uint64_t offset;
      std::uint64_t minimumEnd;  // local header, name and data: the least the entry takes
      std::string name;
    };
    std::vector<Extent> extents;
    std::uint64_t at = cdOffset;
    for (std::uint64_t i = 0; i < entryCount && at < cdEnd; ++i) {
      ZipFileRecord r;
      std::uint64_t next = 0;
      if (ReadCentralHeader(at, r, next) != kOk) {
        break;
      }
      at = next;
      if (!names.insert(r.filename).second) {
        openProblem = "two entries are named \"" + r.filename + "\"";
        return kFormatError;
      }
      if (r.disk_offset < 0 || r.compressed_size < 0) {
        continue;  // refused when the entry is opened
      }
      const std::uint64_t offset = static_cast<std::uint64_t>(r.disk_offset);
      const std::uint64_t csize = static_cast<std::uint64_t>(r.compressed_size);
      // The local extra field is not counted, because its length stands in the local header, which
      // is not read here. Impl::Open makes the exact check later through DataLimit.
      const std::uint64_t header = kLocalHeaderSize + r.filename.size();
      // Clamps instead of wrapping. An entry at offset 0 with the name "a.txt" and 100 compressed
      // bytes ends at 30 + 5 + 100 = 135 at the earliest, so a neighbour at 135 passes and one at
      // 134 is refused.
      const std::uint64_t end =
          csize > UINT64_MAX - header - offset ? UINT64_MAX : offset + header + csize;
      extents.push_back({offset, end, std::move(r.filename)});
    }
    std::stable_sort(extents.begin(), extents.end(),
                     [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    // Comparing neighbours is enough once sorted: an entry reaching into a later one also reaches
    // past the start of the entry right after it. Equal offsets are caught too, since each entry
    // takes at least 30 bytes.
    for (std::size_t k = 1; k < extents.size(); ++k) {
      if (extents[k - 1].minimumEnd > extents[k].offset) {
        openProblem = "the entries \"" + extents[k - 1].name + "\" and \"" + extents[k].name +
                      "\" share their data";
        return kFormatError;
      }
    }
    localOffsets.reserve(extents.size());
    for (const Extent& e : extents) {
      localOffsets.push_back(e.offset);
    }
    return kOk;
  }

  // Where the data of the entry whose local header is at `offset` must end at the latest.
  std::uint64_t DataLimit(std::uint64_t offset) const {
    // upper_bound steps over the entry itself. With local headers at 0 and 135 and the directory
    // at 400, the limit is 135 for the first and 400 for the second. The minimum covers a listed
    // offset that lies beyond the directory's start.
    auto next = std::upper_bound(localOffsets.begin(), localOffsets.end(), offset);
    return next == localOffsets.end() ? cdOffset : std::min(*next, cdOffset);
  }

  // Reads the central header at `at` into `record`.
  std::int32_t ReadCentralHeader(std::uint64_t at, ZipFileRecord& out, std::uint64_t& next) const {
    // `out` and `next` are assigned at the very end, so a header that fails leaves the caller's
    // values as they were.
    if (at > cdEnd || cdEnd - at < kCentralHeaderSize) {
      return kFormatError;
    }
    std::string header;
    std::int32_t err = ReadString(at, kCentralHeaderSize, header);
    if (err != kOk) {
      return err;
    }
    if (layout::Get32(header, 0) != kCentralHeaderSignature) {
      return kFormatError;
    }
    ZipFileRecord r;
    r.version_madeby = layout::Get16(header, 4);
    r.version_needed = layout::Get16(header, 6);
    r.flag = layout::Get16(header, 8);
    r.compression_method = layout::Get16(header, 10);
    // The DOS time is a first value with two-second steps; ApplyExtraFields replaces it if the
    // extra fields give a finer one.
    r.modified_date = layout::DosToUnix(layout::Get16(header, 14), layout::Get16(header, 12));
    r.crc = layout::Get32(header, 16);
    const std::uint32_t csize = layout::Get32(header, 20);
    const std::uint32_t usize = layout::Get32(header, 24);
    const std::uint16_t nameSize = layout::Get16(header, 28);
    const std::uint16_t extraSize = layout::Get16(header, 30);
    const std::uint16_t commentSize = layout::Get16(header, 32);
    const std::uint16_t disk = layout::Get16(header, 34);
    r.internal_fa = layout::Get16(header, 36);
    r.external_fa = layout::Get32(header, 38);
    const std::uint32_t offset = layout::Get32(header, 42);
    // Summed in 64 bits and compared with what is left of the directory, so that name, extra field
    // and comment cannot reach past cdEnd.
    const std::uint64_t variable = std::uint64_t(nameSize) + extraSize + commentSize;
    if (variable > cdEnd - at - kCentralHeaderSize) {
      return kFormatError;
    }
    std::uint64_t pos = at + kCentralHeaderSize;
    if ((err = ReadString(pos, nameSize, r.filename)) != kOk ||
        (err = ReadString(pos + nameSize, extraSize, r.extrafield)) != kOk ||
        (err = ReadString(pos + nameSize + extraSize, commentSize, r.comment)) != kOk) {
      return err;
    }
    // The 32-bit values go in first, then ApplyExtraFields overwrites the saturated ones. Its want
    // flags must come from the raw header values, not from the record.
    r.compressed_size = csize;
    r.uncompressed_size = usize;
    r.disk_offset = offset;
    r.disk_number = disk;
    std::int32_t result = kOk;
    ApplyExtraFields(r.extrafield, r, usize == 0xffffffff, csize == 0xffffffff,
                     offset == 0xffffffff, disk == 0xffff, result);
    if (result != kOk) {
      return result;
    }
    // Without a usable AES field the real compression method is unknown, so the entry cannot be
    // decoded.
    if (r.compression_method == kMethodAes && r.aes_version == 0) {
      return kFormatError;
    }
    // Zero stands for "not given", so absent access and creation times take the modification time.
    r.accessed_date = r.accessed_date ? r.accessed_date : r.modified_date;
    r.creation_date = r.creation_date ? r.creation_date : r.modified_date;
    out = std::move(r);
    next = pos + variable;
    return kOk;
  }

  // Drops the current position before trying the new one: after any failure the reader is
  // unpositioned, not still on the old entry. An empty archive goes straight to kEndOfList, as
  // index 0 already equals entryCount.
  std::int32_t GoTo(std::uint64_t newIndex, std::uint64_t at) {
    positioned = false;
    atEnd = false;
    if (newIndex >= entryCount) {
      atEnd = true;
      return kEndOfList;
    }
    if (at >= cdEnd) {
      return kFormatError;  // the end record counts more entries than the directory holds
    }
    std::int32_t err = ReadCentralHeader(at, record, nextPosition);
    if (err != kOk) {
      return err;
    }
    index = newIndex;
    position = at;
    positioned = true;
    atEnd = false;
    return kOk;
  }
};

// Throws if the file cannot be opened or queried. A file that is no readable zip does not throw
// here: the code is kept in openResult, and callers ask OpenResult() or meet it on first use.
ZipReader::ZipReader(const std::filesystem::path& archive,
                     const std::optional<std::string>& default_password)
    : default_password_(default_password) {
  orvlib::raii::FileHandle file(platform::foundation::files::openFile(archive, O_RDONLY).release());
  if (!file.IsValid()) {
    orvlib::string::ThrowSystemError("Failed to create zip file");
  }
  struct stat st {};
  if (!platform::foundation::files::descriptorStatus(file.Get(), &st)) {
    orvlib::string::ThrowSystemError("Failed to create zip file");
  }
  archive_ = std::make_unique<Archive>();
  archive_->source =
      std::make_unique<FileSource>(std::move(file), static_cast<std::uint64_t>(st.st_size));
  archive_->openResult = archive_->Open();
}

ZipReader::ZipReader(Memory archive, const std::optional<std::string>& default_password)
    : default_password_(default_password) {
  archive_ = std::make_unique<Archive>();
  archive_->source = std::make_unique<MemorySource>(archive.bytes);
  archive_->openResult = archive_->Open();
}

// Defined here because destroying archive_ needs the complete Archive type.
ZipReader::~ZipReader() = default;

std::int32_t ZipReader::OpenResult() const { return archive_->openResult; }

const std::string& ZipReader::OpenProblem() const { return archive_->openProblem; }

// False covers an empty archive as well as a failed opening or an unreadable first header;
// OpenResult() tells a failed opening apart.
bool ZipReader::GoToFirstEntry() {
  std::lock_guard lock(mutex_);
  if (archive_->openResult != kOk) {
    return false;
  }
  return archive_->GoTo(0, archive_->cdOffset) == kOk;
}

// Returns false at the end of the list, also on repeated calls, and throws for other failures,
// including a call without a current entry.
bool ZipReader::GoToNextEntry() {
  std::lock_guard lock(mutex_);
  std::int32_t err = kParamError;
  // Has to be tested before `positioned`, which GoTo clears at the end of the list.
  if (archive_->openResult == kOk && archive_->atEnd) {
    err = kEndOfList;
  } else if (archive_->openResult == kOk && archive_->positioned) {
    err = archive_->GoTo(archive_->index + 1, archive_->nextPosition);
  }
  if (err == kEndOfList) {
    return false;
  }
  if (err != kOk) {
    throw std::runtime_error("ZipReader: unable to go to next member: " + std::to_string(err));
  }
  return true;
}

// Copies the record under the lock, so the caller's copy stays valid when the reader moves on.
void ZipReader::GetCurrentEntryInfo(ZipFileRecord& info) {
  std::lock_guard lock(mutex_);
  if (archive_->openResult != kOk || !archive_->positioned) {
    throw std::runtime_error("ZipReader::Entry: error getting current file info: " +
                             std::to_string(kParamError));
  }
  info = archive_->record;
}

// Looks through the stored extra field for a SHA-256 digest and returns its 32 raw bytes, or an
// empty string if there is none or the field is malformed.
std::string ZipReader::GetHash(const ZipFileRecord& info) {
  std::string_view extra = info.extrafield;
  for (std::size_t pos = 0; pos + 4 <= extra.size();) {
    const std::uint16_t id = layout::Get16(extra, pos);
    const std::uint16_t size = layout::Get16(extra, pos + 4 - 2);
    if (size > extra.size() - pos - 4) {
      break;
    }
    if (id == kExtraHash && size >= 4) {
      const std::uint16_t algorithm = layout::Get16(extra, pos + 4);
      const std::uint16_t digestSize = layout::Get16(extra, pos + 6);
      // Algorithm and digest length take 4 bytes, so the record must hold at least 36. The digest
      // begins at pos + 8: 4 bytes of record header plus those 4.
      if (algorithm == kHashSha256 && digestSize == 32 && size >= 4 + 32) {
        return std::string(extra.substr(pos + 8, 32));
      }
    }
    pos += 4 + size;
  }
  return {};
}

// ---- entries ----

struct ZipReader::Entry::Impl {
  // Held for the life of an entry opened through OpenCurrentEntry and left empty by OpenEntryOf.
  // As the first member it is destroyed last, so the streams are gone before the mutex is
  // released.
  std::unique_lock<std::recursive_mutex> lock;
  ZipFileRecord record;
  bool raw = false;
  // Each stream reads from the one below through a plain pointer. The order from window to decoder
  // means the upper streams are destroyed before those they read from.
  std::unique_ptr<WindowStream> window;
  std::unique_ptr<AesStream> aes;
  std::unique_ptr<Stream> decoder;
  Stream* top = nullptr;
  std::uint32_t crc = 0;
  std::int64_t produced = 0;
  // Once set, Read returns endResult without touching the streams, so both an error and a verified
  // end are repeated on later calls.
  bool done = false;
  std::int32_t endResult = 0;
  std::string problem;

  // Checks the local header against the directory's record and then builds the stream chain from
  // the bottom up, with `top` as the stream that Read pulls from. Sizes and flags come from the
  // directory; the local header supplies its signature, its name and the length of its variable
  // part.
  std::int32_t Open(const Archive& archive, const std::optional<std::string>& password) {
    const ZipFileRecord& r = record;
    // Split archives are not read: the data must be on disk 0.
    if (r.disk_number != 0 || r.compressed_size < 0 || r.uncompressed_size < 0) {
      return kFormatError;
    }
    const std::uint64_t offset = static_cast<std::uint64_t>(r.disk_offset);
    if (offset > archive.cdOffset || archive.cdOffset - offset < kLocalHeaderSize) {
      return kFormatError;
    }
    std::string header;
    std::int32_t err = archive.ReadString(offset, kLocalHeaderSize, header);
    if (err != kOk) {
      return err;
    }
    if (layout::Get32(header, 0) != kLocalHeaderSignature) {
      return kFormatError;
    }
    // The local extra field may differ in length from the directory's, so the start of the data
    // has to be computed from the local lengths.
    const std::uint16_t localNameSize = layout::Get16(header, 26);
    const std::uint64_t dataStart =
        offset + kLocalHeaderSize + localNameSize + layout::Get16(header, 28);
    const std::uint64_t csize = static_cast<std::uint64_t>(r.compressed_size);
    const std::uint64_t limit = archive.DataLimit(offset);
    if (dataStart > limit || csize > limit - dataStart) {
      // Names the neighbour as the cause just when the data would otherwise fit before the
      // directory; a plain overrun gets the code without a text.
      if (limit != archive.cdOffset && dataStart <= archive.cdOffset &&
          csize <= archive.cdOffset - dataStart) {
        problem = "the data of \"" + r.filename + "\" runs into the next entry";
      }
      return kFormatError;
    }
    // The name in the local header is the one the directory gives: another reader taking the
    // local name would see another file.
    std::string localName;
    if ((err = archive.ReadString(offset + kLocalHeaderSize, localNameSize, localName)) != kOk) {
      return err;
    }
    if (localName != r.filename) {
      problem =
          "the local header names \"" + localName + "\", the directory \"" + r.filename + "\"";
      return kFormatError;
    }
    window = std::make_unique<WindowStream>(*archive.source, dataStart, csize);
    if ((err = window->Open(Mode::Read)) != kOk) {
      return err;
    }
    top = window.get();
    // A raw entry stops at the window: its bytes stay compressed and encrypted, no password is
    // needed, and `decoder` stays null.
    if (raw) {
      return kOk;
    }
    // Compressed bytes left for the decoder. With AES-256 the salt and verifier take 18 bytes and
    // the authentication code 10, so an entry of 128 stored bytes leaves 100.
    std::int64_t payload = r.compressed_size;
    if (r.flag & kFlagEncrypted) {
      if (r.aes_version == 0) {
        return kSupportError;  // the traditional zip cipher is not read
      }
      if (!password || password->empty()) {
        return kPasswordError;
      }
      aes = std::make_unique<AesStream>();
      aes->SetPassword(*password);
      aes->SetEncryptionMode(r.aes_strength);
      aes->SetBase(top);
      // The AES stream gets the full stored size, header and footer included; the decoder above it
      // gets the reduced `payload`.
      aes->SetTotalInMax(r.compressed_size);
      if ((err = aes->Open(Mode::Read)) != kOk) {
        return err;
      }
      payload -= aes->HeaderSize() + aes->FooterSize();
      top = aes.get();
    }
    // For an AES entry the method is already the real one from the extra field, no longer 99. A
    // null result means the method is not supported.
    decoder = MakeCompressionStream(r.compression_method, -1);
    if (!decoder) {
      return kSupportError;
    }
    // Bit 1 of the flags says whether an LZMA stream closes with an end marker, which the decoder
    // has to know to judge the end of its input.
    if (auto* lzma = dynamic_cast<LzmaStream*>(decoder.get())) {
      lzma->SetEndMarkerExpected((r.flag & kFlagLzmaEndMarker) != 0);
    }
    decoder->SetBase(top);
    decoder->SetTotalInMax(payload);
    decoder->SetTotalOutMax(r.uncompressed_size);
    if ((err = decoder->Open(Mode::Read)) != kOk) {
      problem = decoder->Problem();
      return err;
    }
    top = decoder.get();
    return kOk;
  }

  // Judges the entry after the decoder's last byte: length, leftover compressed data,
  // authentication code, then CRC. The first failure becomes endResult and is what later Reads
  // return.
  std::int32_t Finish() {
    done = true;
    if (produced != record.uncompressed_size) {
      return endResult = kDataError;
    }
    // The compressed data must end where the declared size does: more of it would be content
    // that other readers see and this one would drop.
    if (std::int32_t err = decoder->CheckEnd(); err != kOk) {
      problem = decoder->Problem();
      return endResult = err;
    }
    if (aes) {
      // Read the encrypted data to its end: that checks the authentication code.
      char scratch[4096];
      std::int32_t n;
      // The decoder may stop before the AES stream has reported its own end, so the rest is read
      // and thrown away.
      while ((n = aes->Read(scratch, sizeof scratch)) > 0) {
      }
      if (n < 0) {
        return endResult = n;
      }
    }
    // AES version 2 stores no CRC and relies on the authentication code; plain entries and AES
    // version 1 are compared.
    const bool crcStored = !aes || record.aes_version == kAesVersion1;
    if (crcStored && crc != record.crc) {
      return endResult = kCrcError;
    }
    return endResult = 0;
  }

  // Hands out bytes before the entry has been judged, so a caller should not rely on them until a
  // call has returned 0. Pass a length above zero, since a count of 0 from the stream is taken as
  // the end.
  std::int32_t Read(void* buffer, std::size_t length) {
    if (done) {
      return endResult;
    }
    // The result is a signed 32-bit count, so larger requests are cut to INT32_MAX; callers must
    // expect short reads.
    const std::int32_t size = static_cast<std::int32_t>(std::min<std::size_t>(length, INT32_MAX));
    std::int32_t n = top->Read(buffer, size);
    if (n < 0) {
      done = true;
      return endResult = n;
    }
    // The CRC and size in the record describe the decoded data, so raw bytes are neither counted
    // nor passed to Finish, which needs a decoder.
    if (raw) {
      return n;
    }
    if (n == 0) {
      return Finish();
    }
    crc = static_cast<std::uint32_t>(
        crc32_z(crc, static_cast<const Bytef*>(buffer), static_cast<std::size_t>(n)));
    produced += n;
    return n;
  }
};

// An Entry is a movable handle to its Impl. After a move the source has no Impl and must not be
// read; assigning over an Entry destroys its old Impl and releases the lock held there.
ZipReader::Entry::Entry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::Entry::Entry(Entry&&) noexcept = default;
ZipReader::Entry& ZipReader::Entry::operator=(Entry&&) noexcept = default;
ZipReader::Entry::~Entry() = default;

std::int32_t ZipReader::Entry::Read(void* buffer, std::size_t length) {
  return impl_->Read(buffer, length);
}

// Reads until 0 and thus through Finish, so a returned string has passed the end checks unless the
// entry is raw. On an error the part already collected is discarded with the exception.
std::string ZipReader::Entry::ReadString() {
  std::string result;
  // As large as the entry says it is (and a byte to find its end), at most a chunk, and not
  // cleared: an archive of many small entries is read one entry at a time, and a cleared chunk for
  // each of them was most of the work. A size that lies only makes more reads.
  const auto size = static_cast<std::size_t>(
      std::clamp<std::int64_t>(impl_->record.uncompressed_size, 0, kChunkSize - 1) + 1);
  // An entry of 10 bytes gets a buffer of 11, an empty one a single byte, and one of a million
  // bytes a chunk of 65536.
  const auto buffer = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    std::int32_t n = Read(buffer.get(), size);
    if (n < 0) {
      throw std::runtime_error("Error reading from zip file: " + std::to_string(n) +
                               (impl_->problem.empty() ? "" : " (" + impl_->problem + ")"));
    }
    if (n == 0) {
      return result;
    }
    result.append(buffer.get(), static_cast<std::size_t>(n));
  }
}

// The reference points into the entry and is valid as long as its Impl lives.
const ZipFileRecord& ZipReader::Entry::GetInfo() const { return impl_->record; }

const std::string& ZipReader::Entry::Problem() const { return impl_->problem; }

ZipReader::Entry ZipReader::OpenCurrentEntry(bool raw, const std::optional<std::string>& password) {
  auto impl = std::make_unique<Entry::Impl>();
  // Locked before the position is looked at and then moved into the Entry: other threads cannot
  // navigate this reader until that Entry is destroyed.
  impl->lock = std::unique_lock(mutex_);
  if (!impl->lock.owns_lock()) {
    throw std::logic_error("ZipReader::Entry passed a closed lock");
  }
  if (archive_->openResult != kOk || !archive_->positioned) {
    throw std::runtime_error("ZipReader::Entry: error getting current file info: " +
                             std::to_string(kParamError));
  }
  // A copy, because the mutex is recursive: the thread that holds the entry can still move the
  // reader without changing what this entry describes.
  impl->record = archive_->record;
  return OpenWith(std::move(impl), raw, password);
}

// Opens an entry from a record fetched earlier, without the mutex and without using or moving the
// current position. It reads only archive state that is fixed after opening. The record must come
// from this archive, as its offset and sizes are applied to this source.
ZipReader::Entry ZipReader::OpenEntryOf(const ZipFileRecord& record, bool raw,
                                        const std::optional<std::string>& password) const {
  if (archive_->openResult != kOk) {
    throw std::runtime_error("ZipReader::Entry: error getting current file info: " +
                             std::to_string(kParamError));
  }
  auto impl = std::make_unique<Entry::Impl>();
  impl->record = record;
  return OpenWith(std::move(impl), raw, password);
}

ZipReader::Entry ZipReader::OpenWith(std::unique_ptr<Entry::Impl> impl, bool raw,
                                     const std::optional<std::string>& password) const {
  impl->raw = raw;
  std::int32_t err =
      impl->Open(*archive_, raw ? std::nullopt : choose_password(password, default_password_));
  // Throwing destroys `impl`, and with it the lock it may hold, so a failed open does not block
  // the reader.
  if (err != kOk) {
    throw std::runtime_error(
        "ZipReader::Entry: error opening current file: " + std::to_string(err) +
        (impl->problem.empty() ? "" : " (" + impl->problem + ")"));
  }
  return Entry(std::move(impl));
}

// Searches from the first entry by exact, case-sensitive name and leaves the reader positioned on
// the match. The cost grows with the number of entries, since each call walks the directory anew.
ZipReader::Entry ZipReader::OpenEntry(const std::filesystem::path& name, bool raw,
                                      const std::optional<std::string>& password) {
  std::lock_guard lock(mutex_);
  // relative_path drops a leading root, so "/docs/a.txt" looks for "docs/a.txt"; backslashes then
  // become the slashes that zip names use.
  std::string wanted = orvlib::string::PathToUtf8(name.relative_path());
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  // Remains the reported code if the archive did not open. A name that is not found ends with
  // kEndOfList, so the message shows -100.
  std::int32_t err = kParamError;
  if (archive_->openResult == kOk) {
    err = archive_->GoTo(0, archive_->cdOffset);
    while (err == kOk && archive_->record.filename != wanted) {
      err = archive_->GoTo(archive_->index + 1, archive_->nextPosition);
    }
  }
  if (err != kOk) {
    const std::string& problem = archive_->openProblem;
    throw std::runtime_error("ZipReader::Entry: error opening file in zip: " + std::to_string(err) +
                             (problem.empty() ? "" : " (" + problem + ")"));
  }
  // The recursive mutex is taken a second time here, while `lock` is still held, so no other
  // thread can move the position between the search and the opening. The Entry keeps its own hold
  // after this function returns.
  return OpenCurrentEntry(raw, password);
}

}  // namespace utilities
