/*
 * Builds a zip archive front to back: a local header and data for each entry, then the central
 * directory and end record when the writer closes. NewEntry locks the writer's mutex and hands the
 * lock to the adder, so a single entry is under way at a time and other threads wait until that
 * adder is destroyed. Data runs from the adder through the compressor, then AES if there is a
 * password, to a file sink whose position supplies offsets and sizes. An entry joins the directory
 * only once it finishes without error; a failed write or finish cuts the file back to its start.
 * Limits are 32-bit, with no zip64.
 */
#include "distribution/tarn3/ZipWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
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

namespace {

bool IsAscii(std::string_view text) {
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
  // the comparison. Empty text counts as ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string NtfsExtra(const ZipFileRecord& r) {
  std::string out;
  layout::Put16(out, kExtraNtfs);
  // 32 bytes follow this size field: 4 reserved, 2 for the attribute tag, 2 for its size and 24
  // for three 8-byte times. With the tag and size in front the record takes 36 bytes.
  layout::Put16(out, 32);
  layout::Put32(out, 0);
  layout::Put16(out, 1);
  layout::Put16(out, 24);
  layout::Put64(out, layout::UnixToFileTime(r.modified_date));
  layout::Put64(out, layout::UnixToFileTime(r.accessed_date));
  layout::Put64(out, layout::UnixToFileTime(r.creation_date));
  return out;
}

std::string AesExtra(const ZipFileRecord& r) {
  std::string out;
  layout::Put16(out, kExtraAes);
  // 7 bytes follow: version 2, the letters AE 2, strength 1, method 2. The method here is the real
  // compression method, since PutCommon puts kMethodAes in the header's own method field.
  layout::Put16(out, 7);
  layout::Put16(out, r.aes_version);
  out += "AE";
  out.push_back(static_cast<char>(r.aes_strength));
  layout::Put16(out, r.compression_method);
  return out;
}

// The fixed part of a local or central header after the signature and version fields.
void PutCommon(std::string& out, const ZipFileRecord& r) {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  // DOS times are local to two seconds and hold the modified time alone, which is why NtfsExtra
  // accompanies each header with finer times.
  layout::UnixToDos(r.modified_date, date, time);
  layout::Put16(out, r.flag);
  layout::Put16(out, r.aes_version ? kMethodAes : r.compression_method);
  layout::Put16(out, time);
  layout::Put16(out, date);
  layout::Put32(out, r.crc);
  // Narrowing loses nothing at the default limit: Finish refuses an entry whose sizes do not fit
  // before the directory can list it.
  layout::Put32(out, static_cast<std::uint32_t>(r.compressed_size));
  layout::Put32(out, static_cast<std::uint32_t>(r.uncompressed_size));
}

// Appends to the archive file, counting the bytes.
class FileSink final : public Stream {
 public:
  // The descriptor is borrowed; Archive::file owns it and closes it.
  explicit FileSink(int fd) : fd_(fd) {}
  std::int32_t Open(Mode) override { return kOk; }
  std::int32_t Read(void*, std::int32_t) override { return kSupportError; }
  std::int32_t Write(const void* buffer, std::int32_t size) override {
    const char* in = static_cast<const char*>(buffer);
    std::int32_t done = 0;
    while (done < size) {
      // write() may take fewer bytes than asked, so the loop goes on from what is done. A signal
      // interruption is retried, while a result of 0 counts as failure so that the loop cannot
      // spin.
      ssize_t n = ::write(fd_, in + done, static_cast<std::size_t>(size - done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return kWriteError;
      }
      done += static_cast<std::int32_t>(n);
    }
    // Counted only when the whole buffer is out. After a failure part way the file may be longer
    // than Position() says, and Rewind cuts that tail off.
    total_out_ += size;
    return size;
  }
  std::int32_t Close() override { return kOk; }
  std::uint64_t Position() const { return static_cast<std::uint64_t>(total_out_); }
  // Cuts the file back to `position` and writes on from there.
  void Rewind(std::uint64_t position) {
    // ftruncate leaves the file offset where it was. Without the lseek the next write would land
    // beyond the cut and leave a gap of zeros.
    if (::ftruncate(fd_, static_cast<off_t>(position)) == 0 &&
        ::lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0) {
      total_out_ = static_cast<std::int64_t>(position);
    }
  }

 private:
  int fd_;
};

constexpr std::uint64_t kZip32Limit = 0xffffffff;
// Shared by all writers of the process and atomic because entries may be written on several
// threads. Sizes must stay below it, so by default the largest is 0xfffffffe; 0xffffffff itself
// marks a zip64 value.
std::atomic<std::uint64_t> sizeLimit{kZip32Limit};

}  // namespace

void ZipWriter::setSizeLimitForTesting(std::optional<std::uint64_t> limit) {
  sizeLimit = limit.value_or(kZip32Limit);
}

// What the writer and its adders share, used under the writer's mutex. The entries are kept in
// memory until Close turns them into the central directory.
struct ZipWriter::Archive {
  orvlib::raii::FileHandle file;
  std::unique_ptr<FileSink> sink;
  std::vector<ZipFileRecord> entries;
  bool closed = false;

  std::int32_t WriteAll(std::string_view bytes) {
    std::int32_t n = sink->Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    return n < 0 ? n : kOk;
  }

  std::int32_t Close() {
    if (closed) {
      return kOk;
    }
    // Set before anything is written, so that the destructor does not append a second directory
    // after a Close that failed. From here on Start refuses new entries.
    closed = true;
    const std::uint64_t cdOffset = sink->Position();
    std::string cd;
    for (const ZipFileRecord& r : entries) {
      layout::Put32(cd, kCentralHeaderSignature);
      layout::Put16(cd, r.version_madeby);
      layout::Put16(cd, r.version_needed);
      PutCommon(cd, r);
      layout::Put16(cd, static_cast<std::uint16_t>(r.filename.size()));
      layout::Put16(cd, static_cast<std::uint16_t>(r.extrafield.size()));
      layout::Put16(cd, static_cast<std::uint16_t>(r.comment.size()));
      layout::Put16(cd, 0);
      layout::Put16(cd, r.internal_fa);
      layout::Put32(cd, r.external_fa);
      layout::Put32(cd, static_cast<std::uint32_t>(r.disk_offset));
      cd += r.filename;
      cd += r.extrafield;
      cd += r.comment;
      // Sends the directory out in pieces, which keeps the buffer small however many entries there
      // are.
      if (cd.size() >= kChunkSize) {
        if (std::int32_t err = WriteAll(cd); err != kOk) {
          return err;
        }
        cd.clear();
      }
    }
    // Counts the part already sent as well as the part still in cd. With the directory starting at
    // 1000, 70000 bytes sent and 500 held back, it is 71000 + 500 - 1000 = 70500.
    const std::uint64_t cdSize = sink->Position() + cd.size() - cdOffset;
    // The end record has 16 bits for the count and 32 for size and offset, and their highest
    // values mean "see zip64". So at most 65534 entries fit.
    if (entries.size() >= 0xffff || cdOffset >= 0xffffffff || cdSize >= 0xffffffff) {
      return kSupportError;  // would need a zip64 end record, which this writer does not make
    }
    layout::Put32(cd, kEndOfCentralSignature);
    layout::Put16(cd, 0);
    layout::Put16(cd, 0);
    layout::Put16(cd, static_cast<std::uint16_t>(entries.size()));
    layout::Put16(cd, static_cast<std::uint16_t>(entries.size()));
    layout::Put32(cd, static_cast<std::uint32_t>(cdSize));
    layout::Put32(cd, static_cast<std::uint32_t>(cdOffset));
    layout::Put16(cd, 0);
    if (std::int32_t err = WriteAll(cd); err != kOk) {
      return err;
    }
    // Release gives up ownership first, so the handle does not close the descriptor again. The
    // result is checked because a write error may show up only at close.
    if (::close(file.Release()) != 0) {
      return kCloseError;
    }
    return kOk;
  }
};

ZipWriter::ZipWriter(const std::filesystem::path& archive) {
  orvlib::raii::FileHandle file(
      platform::foundation::files::openFile(archive, O_RDWR | O_CREAT | O_TRUNC, 0644).release());
  if (!file.IsValid()) {
    orvlib::string::ThrowSystemError("Failed to create zip file");
  }
  archive_ = std::make_unique<Archive>();
  // The sink gets the bare descriptor number, which stays valid when the handle moves into the
  // archive on the next line.
  archive_->sink = std::make_unique<FileSink>(file.Get());
  archive_->file = std::move(file);
}

ZipWriter::~ZipWriter() {
  // An adder holds mutex_ for its whole life, and locking it a second time on the same thread
  // would hang or worse. holder_ tells whether this thread is the one.
  if (holder_.load() == std::this_thread::get_id()) {
    return;  // an adder of this thread outlives its writer: nothing can be closed safely
  }
  // Waits for an adder on another thread. The result of closing is dropped here, so a caller that
  // needs to know of errors must call Close() itself.
  std::lock_guard lock(mutex_);
  (void)archive_->Close();
}

void ZipWriter::Close() {
  if (holder_.load() == std::this_thread::get_id()) {
    throw std::runtime_error("Error closing zip file: " + std::to_string(kParamError) +
                             " (an entry's adder still lives)");
  }
  std::lock_guard lock(mutex_);
  std::int32_t err = archive_->Close();
  if (err != kOk) {
    throw std::runtime_error("Error closing zip file: " + std::to_string(err));
  }
}

ZipWriter::FileInfo ZipWriter::FileInfo::make_default(std::time_t now) {
  FileInfo info;
  info.modified = info.accessed = info.created = now;
  info.method = kMethodDeflate;
  // -1 leaves the level to the compression library, and sets none of the deflate level flags in
  // Start.
  info.level = -1;
  return info;
}

ZipWriter::FileInfo ZipWriter::FileInfo::make_default() { return make_default(std::time(nullptr)); }

// ---- entries ----

struct ZipWriter::ZipAdder::Impl {
  // Declared first and so destroyed last: the mutex is freed only after the streams and the record
  // are gone.
  std::unique_lock<std::mutex> lock;
  // Points to the writer's holder_ once NewEntry has succeeded; null until then.
  std::atomic<std::thread::id>* holder = nullptr;
  Archive* archive = nullptr;
  std::string hashRecords;
  ZipFileRecord record;
  // True from a successful start until Finish or Abandon. Write and SetHash require it, and Finish
  // does nothing without it.
  bool open = false;
  // The bytes given are already encoded: they go straight to the sink, and the caller supplies CRC
  // and uncompressed size.
  bool raw = false;
  std::uint64_t dataStart = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  // The encoder writes into aes, so aes is declared before it and outlives it on destruction.
  std::unique_ptr<AesStream> aes;
  std::unique_ptr<Stream> encoder;
  // The layer WriteData feeds: encoder, or the sink for raw entries. Not owned.
  Stream* top = nullptr;

  std::int32_t Start(const FileInfo& info, std::int8_t level) {
    if (archive->closed) {
      return kParamError;
    }
    const std::uint64_t offset = archive->sink->Position();
    // Checked before any byte is written, as the directory stores this offset in 32 bits.
    if (offset >= 0xffffffff) {
      return kSupportError;
    }
    record.disk_offset = static_cast<std::int64_t>(offset);
    if (raw && info.password) {
      return kParamError;  // raw bytes are written as given, never encrypted again
    }
    const bool encrypted = info.password.has_value();
    std::uint16_t needed = 20;
    if (record.compression_method == kMethodLzma) {
      record.flag |= kFlagLzmaEndMarker;
      needed = 63;
    } else if (record.compression_method == kMethodDeflate) {
      // Bits 1 and 2 only tell readers how hard deflate worked: both for the fastest, bit 2 for
      // fast, bit 1 for maximum. Decoding does not depend on them.
      if (level == 1) {
        record.flag |= 0x6;
      } else if (level == 2) {
        record.flag |= 0x4;
      } else if (level >= 8) {
        record.flag |= 0x2;
      }
    } else if (record.compression_method != kMethodStore) {
      return kSupportError;
    }
    if (encrypted) {
      record.flag |= kFlagEncrypted;
      record.aes_version = kAesVersion1;
      record.aes_strength = kAesStrength256;
      // The highest need wins: encrypted deflate asks for 51 (version 5.1), while encrypted LZMA
      // stays at 63.
      needed = std::max<std::uint16_t>(needed, 51);
    }
    if (!IsAscii(record.filename) || !IsAscii(record.comment)) {
      record.flag |= kFlagUtf8;
    }
    if (record.filename.size() > 0xffff || record.comment.size() > 0xffff) {
      return kParamError;
    }
    record.version_needed = needed;
    record.version_madeby = kVersionMadeBy;

    std::string header;
    layout::Put32(header, kLocalHeaderSignature);
    layout::Put16(header, needed);
    ZipFileRecord local = record;
    if (!raw) {
      local.crc = 0;
      local.compressed_size = 0;
      local.uncompressed_size = 0;
    }
    PutCommon(header, local);
    // Digests are missing from the local header because SetHash can be called only after it is
    // written; Finish adds them to the central one.
    std::string extra = NtfsExtra(record) + (encrypted ? AesExtra(record) : std::string());
    layout::Put16(header, static_cast<std::uint16_t>(record.filename.size()));
    layout::Put16(header, static_cast<std::uint16_t>(extra.size()));
    header += record.filename;
    header += extra;
    if (std::int32_t err = archive->WriteAll(header); err != kOk) {
      return err;
    }
    // Taken before the layers open, so that the salt, verifier and authentication code of AES
    // count towards the compressed size, as the format requires.
    dataStart = archive->sink->Position();
    top = archive->sink.get();
    if (raw) {
      return kOk;
    }
    if (encrypted) {
      aes = std::make_unique<AesStream>();
      aes->SetPassword(*info.password);
      aes->SetEncryptionMode(kAesStrength256);
      // SetSalt wants exactly the salt size, so a longer salt is cut. A shorter one is not used,
      // and the stream falls back to random bytes.
      if (info.aes_salt && info.aes_salt->size() >= kAesSaltSize) {
        aes->SetSalt(info.aes_salt->substr(0, kAesSaltSize));
      }
      aes->SetBase(top);
      if (std::int32_t err = aes->Open(Mode::Write); err != kOk) {
        return err;
      }
      top = aes.get();
    }
    // Never null here: the method checks above let through only store, deflate and LZMA.
    encoder = MakeCompressionStream(record.compression_method, level);
    encoder->SetBase(top);
    if (std::int32_t err = encoder->Open(Mode::Write); err != kOk) {
      return err;
    }
    top = encoder.get();
    return kOk;
  }

  // Writes through the layers; `done` counts the bytes taken. The limit is checked before each
  // chunk (uncompressed) and after it (what reached the file), so an entry over 4 GiB stops
  // within one chunk of the limit, not after all of it was compressed.
  std::int32_t WriteData(const char* bytes, std::size_t length, std::size_t& done) {
    done = 0;
    const std::uint64_t limit = sizeLimit;
    while (length > 0) {
      const std::int32_t n = static_cast<std::int32_t>(std::min<std::size_t>(length, kChunkSize));
      // With a limit of 1000 and 600 bytes taken, a chunk of 399 passes and one of 400 is refused.
      // Raw entries skip this, as their uncompressed size comes from the caller.
      if (!raw && size + static_cast<std::uint64_t>(n) >= limit) {
        return kSupportError;
      }
      std::int32_t written = top->Write(bytes, n);
      if (written != n) {
        return written < 0 ? written : kWriteError;
      }
      if (!raw) {
        // Runs over the plain bytes, before compression and encryption, which is what the zip CRC
        // covers.
        crc = static_cast<std::uint32_t>(
            crc32_z(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<std::size_t>(n)));
        size += static_cast<std::uint64_t>(n);
      }
      bytes += n;
      length -= static_cast<std::size_t>(n);
      done += static_cast<std::size_t>(n);
      // Position is that of the whole archive, so earlier entries count towards the limit too. It
      // can lag behind the input while the encoder holds data back.
      if (archive->sink->Position() >= limit) {
        return kSupportError;
      }
    }
    return kOk;
  }

  // The entry failed: it is left out of the directory and its bytes are cut off the file.
  void Abandon() {
    open = false;
    archive->sink->Rewind(static_cast<std::uint64_t>(record.disk_offset));
  }

  std::int32_t Finish() {
    open = false;
    std::int32_t err = kOk;
    if (encoder) {
      // The encoder must close first: its last bytes still have to pass through AES, whose Close
      // then appends the authentication code after them.
      err = encoder->Close();
    }
    if (err == kOk && aes) {
      err = aes->Close();
    }
    if (err != kOk) {
      return err;
    }
    const std::uint64_t compressed = archive->sink->Position() - dataStart;
    if (!raw) {
      record.crc = crc;
      record.uncompressed_size = static_cast<std::int64_t>(size);
    }
    record.compressed_size = static_cast<std::int64_t>(compressed);
    if (compressed >= sizeLimit ||
        static_cast<std::uint64_t>(record.uncompressed_size) >= sizeLimit) {
      return kSupportError;
    }
    if (!raw) {
      std::string sizes;
      layout::Put32(sizes, record.crc);
      layout::Put32(sizes, static_cast<std::uint32_t>(record.compressed_size));
      layout::Put32(sizes, static_cast<std::uint32_t>(record.uncompressed_size));
      // The CRC sits 14 bytes into the local header: signature 4, then version, flags, method,
      // time and date at 2 each. The two sizes follow it. pwrite leaves the file offset alone, so
      // appending goes on at the end.
      if (::pwrite(archive->file.Get(), sizes.data(), sizes.size(),
                   static_cast<off_t>(record.disk_offset + 14)) !=
          static_cast<ssize_t>(sizes.size())) {
        return kWriteError;
      }
    }
    record.extrafield = hashRecords + record.extrafield + NtfsExtra(record) +
                        (record.aes_version ? AesExtra(record) : std::string());
    if (record.extrafield.size() > 0xffff) {
      return kParamError;
    }
    // The last step that matters: any return above leaves the entry out of the directory, and the
    // adder then abandons it.
    archive->entries.push_back(record);
    hashRecords.clear();
    return kOk;
  }
};

ZipWriter::ZipAdder::ZipAdder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipAdder::ZipAdder(ZipAdder&&) noexcept = default;

ZipWriter::ZipAdder::~ZipAdder() {
  // A moved-from adder has no impl_ and must neither finish the entry nor touch the holder.
  if (!impl_) {
    return;
  }
  try {
    // Completes an entry the caller did not finish. An exception must not leave a destructor, so
    // call Finish() directly to learn of a failure.
    Finish();
  } catch (...) {
  }
  // Once the mutex is free another thread may store its own id, which a later reset here would
  // wipe out.
  if (impl_->holder != nullptr) {
    *impl_->holder = std::thread::id();  // before the lock goes with impl_
  }
}

void ZipWriter::ZipAdder::Write(const char* bytes, std::size_t size) {
  if (!impl_->open) {
    throw std::runtime_error("Error writing file in zip: wrote 0 bytes, wanted " +
                             std::to_string(size));
  }
  std::size_t done = 0;
  std::int32_t err = impl_->WriteData(bytes, size, done);
  if (err != kOk) {
    // Closes the entry for good: further writes throw, and the next entry starts at the same
    // offset.
    impl_->Abandon();
    throw std::runtime_error("Error writing file in zip: wrote " + std::to_string(done) +
                             " bytes, wanted " + std::to_string(size) + " (" + std::to_string(err) +
                             ")");
  }
}

void ZipWriter::ZipAdder::Write(ZipReader::Entry& entry) {
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    std::int32_t n = entry.Read(buffer.data(), buffer.size());
    if (n < 0) {
      throw std::runtime_error("Error reading from zip entry: " + std::to_string(n));
    }
    if (n == 0) {
      // The adder stays open at the end of the source, so more data or a digest can still follow.
      return;
    }
    Write(buffer.data(), static_cast<std::size_t>(n));
  }
}

void ZipWriter::ZipAdder::SetHash(short algorithm, const std::string& digest) {
  // The record's length field covers the digest plus 4 bytes for algorithm and digest size, so
  // 65531 is the longest digest that fits. A 32-byte digest gives a length of 36 and a record of
  // 40 bytes. Repeated calls append further records.
  if (!impl_->open || digest.size() > 0xffff - 4 || algorithm < 0) {
    throw std::runtime_error("Cannot set hash: " + std::to_string(kParamError));
  }
  std::string& out = impl_->hashRecords;
  layout::Put16(out, kExtraHash);
  layout::Put16(out, static_cast<std::uint16_t>(digest.size() + 4));
  layout::Put16(out, static_cast<std::uint16_t>(algorithm));
  layout::Put16(out, static_cast<std::uint16_t>(digest.size()));
  out += digest;
}

void ZipWriter::ZipAdder::Finish() {
  if (!impl_ || !impl_->open) {
    return;
  }
  std::int32_t err = impl_->Finish();
  if (err != kOk) {
    impl_->Abandon();
    throw std::runtime_error("Error flushing file in zip: " + std::to_string(err));
  }
}

// The reference lives as long as the adder. CRC and sizes are final only after Finish() has
// succeeded.
const ZipFileRecord& ZipWriter::ZipAdder::GetInfo() const { return impl_->record; }

ZipWriter::ZipAdder ZipWriter::NewEntry(const std::filesystem::path& name, const FileInfo& info,
                                        bool raw) {
  // Must come before the lock: this thread would otherwise wait for a mutex that its own earlier
  // adder holds. Finishing that adder is not enough, it has to be destroyed.
  if (holder_.load() == std::this_thread::get_id()) {
    throw std::runtime_error("Error opening file in zip: " + std::to_string(kParamError) +
                             " (the previous entry's adder still lives)");
  }
  auto impl = std::make_unique<ZipAdder::Impl>();
  impl->lock = std::unique_lock(mutex_);
  if (!impl->lock.owns_lock()) {
    throw std::logic_error("ZipAdder passed a closed lock");
  }
  impl->archive = archive_.get();
  impl->raw = raw;
  ZipFileRecord& r = impl->record;
  // Entry names are relative and use forward slashes, so /a/b is stored as a/b.
  r.filename = orvlib::string::PathToUtf8(name.relative_path());
  std::replace(r.filename.begin(), r.filename.end(), '\\', '/');
  // The upper 16 bits hold the Unix mode: read and write for the owner alone.
  r.external_fa = 0600u << 16;
  r.compression_method = info.method;
  r.modified_date = info.modified;
  r.accessed_date = info.accessed;
  r.creation_date = info.created;
  if (raw) {
    r.crc = info.crc;
    r.uncompressed_size = static_cast<std::int64_t>(info.uncompressed_size);
  }
  if (info.comment) {
    r.comment = *info.comment;
  }
  std::int32_t err = impl->Start(info, info.level);
  if (err != kOk) {
    throw std::runtime_error("Error opening file in zip: " + std::to_string(err));
  }
  impl->open = true;
  // Set only after a successful start. When Start fails, impl goes out of scope, frees the mutex
  // and leaves no holder behind.
  impl->holder = &holder_;
  holder_ = std::this_thread::get_id();
  return ZipAdder(std::move(impl));
}

}  // namespace utilities
