#pragma once
// The stream layers of the archive code: bytes flow through a chain of streams, each reading from
// (or writing to) its base. An entry of an archive is read as
//   window over the archive -> WinZip AES (when encrypted) -> decompressor
// and written the other way round; the signed metadata container decodes its payload with
//   memory -> WinZip AES -> LZMA.
// Every stream works in bounded memory whatever the size of the data.
//
// Read() answers the count read (0 at the end, a negative Code on failure); Write() the count
// written or a negative Code. One stream is used by one thread at a time.

#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/tarn3/ZipCodes.h"

namespace utilities::zip {

enum class Mode { Read, Write };

class Stream {
 public:
  Stream() = default;
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  virtual std::int32_t Open(Mode mode) = 0;
  virtual std::int32_t Read(void* buffer, std::int32_t size) = 0;
  virtual std::int32_t Write(const void* buffer, std::int32_t size) = 0;
  // In write mode, sends what is still held back (trailers, compressor state) to the base.
  virtual std::int32_t Close() = 0;

  void SetBase(Stream* base) { base_ = base; }

  // Bytes taken from (reading) or given to (writing) the base, and the limit on them (-1: none).
  std::int64_t TotalIn() const { return total_in_; }
  void SetTotalInMax(std::int64_t limit) { total_in_max_ = limit; }
  // Bytes handed out (reading) or taken in (writing), and the limit on them when reading.
  std::int64_t TotalOut() const { return total_out_; }
  void SetTotalOutMax(std::int64_t limit) { total_out_max_ = limit; }
  // Framing a layer adds before and after its data (WinZip AES: salt and verifier, code).
  virtual std::int64_t HeaderSize() const { return 0; }
  virtual std::int64_t FooterSize() const { return 0; }
  // Reading, once TotalOutMax bytes were handed out: kOk when the data ends exactly there;
  // kDataError when it holds more (more output, or input left after its end).
  virtual std::int32_t CheckEnd() { return kOk; }
  // What the last failure was, where a layer can say more than its code (else empty).
  const std::string& Problem() const { return problem_; }

 protected:
  // Reads exactly `size` bytes from the base: kOk, or kReadError when the base ends first.
  std::int32_t ReadBaseFully(void* buffer, std::int32_t size);
  std::int32_t WriteBaseFully(const void* buffer, std::int32_t size);
  // Bytes the base may still give under total_in_max_ (a large value when unlimited).
  std::int64_t InputLeft() const;
  // What the deflate and LZMA decoders share (`Codec` is the library's stream record).
  // RefillDecoder: gives the decoder the next input when it has none left; `inputEnded` when the
  // base has no more. CheckDecoderEnd: decodes on with one byte of room past the declared output,
  // which the end of the data must come without using, and requires that no input follows that end;
  // `step` runs the decoder once and answers 1 at the end of the data, 0 to go on, -1 on failure.
  template <typename Codec>
  std::int32_t RefillDecoder(Codec& codec, std::vector<std::uint8_t>& buffer, bool& inputEnded);
  template <typename Codec, typename Step>
  std::int32_t CheckDecoderEnd(Codec& codec, std::vector<std::uint8_t>& buffer, bool& ended,
                               const char* name, const char* endMissing, Step step);
  // The encoders' output loop: runs `step` (1 at the end of the data, 0 to go on, -1 on failure)
  // into `buffer` and writes what it made to the base, until the input is used up or, when
  // `finishing`, until the end of the data is written.
  template <typename Codec, typename Step>
  std::int32_t DrainEncoder(Codec& codec, std::vector<std::uint8_t>& buffer, bool finishing,
                            Step step);

  Stream* base_ = nullptr;
  Mode mode_ = Mode::Read;
  std::int64_t total_in_ = 0;
  std::int64_t total_in_max_ = -1;
  std::int64_t total_out_ = 0;
  std::int64_t total_out_max_ = -1;
  std::string problem_;
};

// Bytes in memory: borrowed when reading, collected when writing.
class MemoryStream final : public Stream {
 public:
  void SetBuffer(std::string_view bytes) { view_ = bytes; }
  std::int32_t Open(Mode mode) override;
  std::int32_t Read(void* buffer, std::int32_t size) override;
  std::int32_t Write(const void* buffer, std::int32_t size) override;
  std::int32_t Close() override { return kOk; }
  const std::string& Contents() const { return written_; }

 private:
  std::string_view view_;
  std::size_t position_ = 0;
  std::string written_;
};

// Random access to an archive: a file or bytes in memory.
class RandomAccess {
 public:
  virtual ~RandomAccess();
  virtual std::uint64_t Size() const = 0;
  // Exactly `size` bytes at `offset`: kOk or kReadError (also past the end).
  virtual std::int32_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const = 0;
};

// Reads `length` bytes from `offset` of a random-access source, then reports the end.
class WindowStream final : public Stream {
 public:
  WindowStream(const RandomAccess& source, std::uint64_t offset, std::uint64_t length)
      : source_(source), offset_(offset), length_(length) {}
  std::int32_t Open(Mode mode) override;
  std::int32_t Read(void* buffer, std::int32_t size) override;
  std::int32_t Write(const void*, std::int32_t) override { return kSupportError; }
  std::int32_t Close() override { return kOk; }

 private:
  const RandomAccess& source_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

// Passes bytes through unchanged, reading at most TotalInMax from the base.
class RawStream final : public Stream {
 public:
  std::int32_t Open(Mode mode) override;
  std::int32_t Read(void* buffer, std::int32_t size) override;
  std::int32_t Write(const void* buffer, std::int32_t size) override;
  std::int32_t Close() override { return kOk; }
  std::int32_t CheckEnd() override;
};

// WinZip AES: PBKDF2-HMAC-SHA1 (1000 rounds) derives the key, the authentication key and a
// two-byte verifier from the password and the salt; data is AES in counter mode with a
// little-endian counter starting at 1; HMAC-SHA1 over the encrypted bytes, cut to 10 bytes,
// follows them. Reading needs TotalInMax (salt + verifier + data + code) to find the code; the
// code is checked when the data has been read to its end (kHashError when it differs).
class AesStream final : public Stream {
 public:
  AesStream();
  ~AesStream() override;
  void SetPassword(std::string password) { password_ = std::move(password); }
  // 1, 2 or 3 for AES-128, -192, -256.
  void SetEncryptionMode(int strength) { strength_ = strength; }
  // Writing: the salt to use instead of random bytes (exactly the salt size of the strength).
  void SetSalt(std::string salt) { salt_ = std::move(salt); }
  std::int32_t Open(Mode mode) override;
  std::int32_t Read(void* buffer, std::int32_t size) override;
  std::int32_t Write(const void* buffer, std::int32_t size) override;
  std::int32_t Close() override;
  std::int64_t HeaderSize() const override;
  std::int64_t FooterSize() const override;

  static std::size_t SaltSize(int strength);

 private:
  struct Crypto;
  bool Transform(std::uint8_t* data, std::size_t size);
  std::int32_t CheckCode();

  std::string password_;
  std::string salt_;
  int strength_ = 3;
  std::unique_ptr<Crypto> crypto_;
  bool finished_ = false;
};

// Zip method 14: two version bytes, the size of the properties (5), the five LZMA properties,
// then raw LZMA1 data. Writing always ends the data with the end marker. Reading stops at the end
// marker, at TotalOutMax, or at the end of the input when TotalOutMax is known.
//
// The dictionary a header asks for is never reserved beyond what the data can use: at most the
// declared output size (at least 4 KiB), and at most kMaxUnsizedDictionary for data of unknown
// size. Data of known size whose dictionary is still above kMaxDictionary is refused (kMemError)
// when opened: this writer uses 64 MiB (preset 9).
class LzmaStream final : public Stream {
 public:
  static constexpr std::uint32_t kMaxDictionary = 256u << 20;
  static constexpr std::uint32_t kMaxUnsizedDictionary = 128u << 20;

  LzmaStream();
  ~LzmaStream() override;
  // -1: the library's default preset (6); 0 to 9: that preset.
  void SetLevel(int level) { level_ = level; }
  // Reading: the data ends with the end marker (zip flag bit 1), so CheckEnd can require it.
  void SetEndMarkerExpected(bool expected) { end_marker_expected_ = expected; }
  std::int32_t Open(Mode mode) override;
  std::int32_t Read(void* buffer, std::int32_t size) override;
  std::int32_t Write(const void* buffer, std::int32_t size) override;
  std::int32_t Close() override;
  // With the end marker expected: the marker follows the declared output and nothing follows
  // the marker. Without it, the data has no end of its own to check.
  std::int32_t CheckEnd() override;

 private:
  std::int32_t Flush(lzma_action action);
  bool end_marker_expected_ = false;

  lzma_stream strm_;
  bool initialised_ = false;
  bool ended_ = false;
  int level_ = -1;
  std::vector<std::uint8_t> buffer_;
};

// Zip method 8: raw deflate.
class DeflateStream final : public Stream {
 public:
  DeflateStream();
  ~DeflateStream() override;
  void SetLevel(int level) { level_ = level; }
  std::int32_t Open(Mode mode) override;
  std::int32_t Read(void* buffer, std::int32_t size) override;
  std::int32_t Write(const void* buffer, std::int32_t size) override;
  std::int32_t Close() override;
  // The deflate data's last block ends right after the declared output, and no compressed byte
  // follows it.
  std::int32_t CheckEnd() override;

 private:
  std::int32_t Flush(int flush);

  z_stream strm_;
  bool initialised_ = false;
  bool ended_ = false;
  int level_ = -1;
  std::vector<std::uint8_t> buffer_;
};

// The decompressor or compressor of a zip method (0, 8, 14); nullptr for any other method.
std::unique_ptr<Stream> MakeCompressionStream(std::uint16_t method, int level);

}  // namespace utilities::zip
