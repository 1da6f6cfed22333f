#include "distribution/tarn3/bspatch.h"

#include <bzlib.h>

#include <climits>
#include <cstring>

namespace {

constexpr std::size_t kHeaderSize = 32;
constexpr std::int64_t kMaxNewSize = 4294967295LL;  // exclusive

struct Header {
  std::int64_t controlLength = 0;
  std::int64_t diffLength = 0;
  std::int64_t newSize = 0;
};

int CheckHeader(const void* patch, std::size_t length, Header& header) {
  if (patch == nullptr) {
    return kBspatchNoPatch;
  }
  const auto* p = static_cast<const unsigned char*>(patch);
  if (length < kHeaderSize || std::memcmp(p, "BSDIFF40", 8) != 0) {
    return kBspatchCorrupt;
  }
  // length - 32 fits in int64 for any buffer that can exist.
  const std::int64_t body = static_cast<std::int64_t>(length - kHeaderSize);
  header.controlLength = offtin(p + 8);
  header.diffLength = offtin(p + 16);
  header.newSize = offtin(p + 24);
  if (header.controlLength < 0 || header.controlLength > body) {
    return kBspatchBadBlockLength;
  }
  if (header.diffLength < 0 || header.diffLength > body - header.controlLength) {
    return kBspatchBadBlockLength;
  }
  if (header.newSize < 0 || header.newSize >= kMaxNewSize) {
    return kBspatchCorrupt;
  }
  return kBspatchOk;
}

// One bzip2 stream over one block of the patch.
class BlockStream {
 public:
  BlockStream(const char* block, std::size_t length) : block_(block), length_(length) {
    stream_.next_in = const_cast<char*>(block);
    stream_.avail_in = static_cast<unsigned>(length);
    ok_ = length <= UINT_MAX && BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
  }
  ~BlockStream() {
    if (ok_) {
      BZ2_bzDecompressEnd(&stream_);
    }
  }
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;

  bool Started() const { return ok_; }
  // The decompressor's remaining input lies inside the block.
  bool InputInside() const {
    return is_range_within_buffer(stream_.next_in, stream_.avail_in, block_, length_) ||
           (stream_.avail_in == 0);
  }
  // Decompresses exactly `size` bytes into `out`: false when fewer came or the data is damaged.
  bool Read(char* out, unsigned size) {
    if (ended_) {
      return size == 0;
    }
    stream_.next_out = out;
    stream_.avail_out = size;
    while (stream_.avail_out > 0) {
      const unsigned before = stream_.avail_out;
      const int ret = BZ2_bzDecompress(&stream_);
      if (ret == BZ_STREAM_END) {
        ended_ = true;
        break;
      }
      if (ret != BZ_OK || stream_.avail_out == before) {
        return false;
      }
    }
    return stream_.avail_out == 0;
  }
  // Reads the stream to its end without taking more bytes: bzip2 checks a block's checksum, and
  // the whole stream's, only when it reaches the block's end, so output that was handed out is
  // known good only then. False when the stream holds more bytes, or is damaged or cut short.
  bool Finish() {
    char extra = 0;
    while (!ended_) {
      stream_.next_out = &extra;
      stream_.avail_out = 1;
      const unsigned inputBefore = stream_.avail_in;
      const int ret = BZ2_bzDecompress(&stream_);
      if (stream_.avail_out == 0) {
        return false;  // more data than the control stream asked for
      }
      if (ret == BZ_STREAM_END) {
        ended_ = true;
      } else if (ret != BZ_OK || stream_.avail_in == inputBefore) {
        return false;  // damaged, or the input ends before the stream does
      }
    }
    return true;
  }

 private:
  bz_stream stream_{};
  const char* block_;
  std::size_t length_;
  bool ok_ = false;
  bool ended_ = false;
};

bool ReadInteger(BlockStream& control, std::int64_t& value) {
  unsigned char bytes[8];
  if (!control.Read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    return false;
  }
  value = offtin(bytes);
  return true;
}

}  // namespace

std::int64_t offtin(const unsigned char bytes[8]) {
  std::uint64_t magnitude = bytes[7] & 0x7f;
  for (int i = 6; i >= 0; --i) {
    magnitude = (magnitude << 8) | bytes[i];
  }
  const std::int64_t value = static_cast<std::int64_t>(magnitude);
  return (bytes[7] & 0x80) ? -value : value;
}

bool is_range_within_buffer(const char* start, std::size_t length, const char* buffer,
                            std::size_t buffer_length) {
  if (length == 0) {
    return true;
  }
  if (start == nullptr || buffer == nullptr) {
    return false;
  }
  // Compared as addresses so that no pointer outside the buffer is formed.
  const auto s = reinterpret_cast<std::uintptr_t>(start);
  const auto b = reinterpret_cast<std::uintptr_t>(buffer);
  if (s < b || s - b >= buffer_length) {
    return false;
  }
  return length <= buffer_length - (s - b);
}

int bspatch_verify(const void* patch, std::size_t patch_length) {
  Header header;
  return CheckHeader(patch, patch_length, header);
}

void bspatch_postlen(const void* patch, std::size_t patch_length, std::size_t* new_size) {
  Header header;
  if (new_size != nullptr && CheckHeader(patch, patch_length, header) == kBspatchOk) {
    *new_size = static_cast<std::size_t>(header.newSize);
  }
}

int bspatch(const char* old_data, std::size_t old_length, const void* patch,
            std::size_t patch_length, char* new_data, std::size_t new_length) {
  Header header;
  if (int result = CheckHeader(patch, patch_length, header); result != kBspatchOk) {
    return result;
  }
  if (new_length < static_cast<std::uint64_t>(header.newSize)) {
    return kBspatchOutputTooSmall;
  }
  if (header.newSize == 0) {
    return kBspatchOk;
  }
  const char* p = static_cast<const char*>(patch);
  const std::size_t controlLength = static_cast<std::size_t>(header.controlLength);
  const std::size_t diffLength = static_cast<std::size_t>(header.diffLength);
  const std::size_t extraLength = patch_length - kHeaderSize - controlLength - diffLength;
  BlockStream control(p + kHeaderSize, controlLength);
  BlockStream diff(p + kHeaderSize + controlLength, diffLength);
  BlockStream extra(p + kHeaderSize + controlLength + diffLength, extraLength);
  if (!control.Started() || !diff.Started() || !extra.Started()) {
    return kBspatchCorrupt;
  }
  const std::int64_t newSize = header.newSize;
  const std::int64_t oldSize = static_cast<std::int64_t>(old_length);
  std::int64_t newPos = 0;
  std::int64_t oldPos = 0;
  while (newPos < newSize) {
    std::int64_t triple[3];
    for (std::int64_t& value : triple) {
      if (!control.InputInside()) {
        return kBspatchCorrupt;
      }
      if (!ReadInteger(control, value)) {
        return kBspatchBadControl;
      }
    }
    const std::int64_t x = triple[0];
    const std::int64_t y = triple[1];
    const std::int64_t z = triple[2];
    if (x < 0 || y < 0) {
      return kBspatchCorrupt;
    }
    if (x > 0) {
      // Both ranges whole, checked before any pointer into them is made.
      if (!diff.InputInside() || x > newSize - newPos) {
        return kBspatchCorrupt;
      }
      if (oldPos < 0 || oldPos > oldSize || x > oldSize - oldPos) {
        return kBspatchCorrupt;
      }
      char* out = new_data + newPos;
      if (!diff.Read(out, static_cast<unsigned>(x))) {
        return kBspatchCorrupt;
      }
      const char* old = old_data + oldPos;
      for (std::int64_t i = 0; i < x; ++i) {
        out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) +
                                   static_cast<unsigned char>(old[i]));
      }
      newPos += x;
      oldPos += x;
    }
    if (y > 0) {
      if (!extra.InputInside() || y > newSize - newPos) {
        return kBspatchCorrupt;
      }
      if (!extra.Read(new_data + newPos, static_cast<unsigned>(y))) {
        return kBspatchCorrupt;
      }
      newPos += y;
    }
    if (__builtin_add_overflow(oldPos, z, &oldPos)) {
      return kBspatchCorrupt;
    }
  }
  // Every stream read to its end: a damaged last block shows only there.
  if (!control.Finish()) {
    return kBspatchBadControl;
  }
  if (!diff.Finish() || !extra.Finish()) {
    return kBspatchCorrupt;
  }
  return kBspatchOk;
}
