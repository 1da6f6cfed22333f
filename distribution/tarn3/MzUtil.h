#pragma once
// The stream layers that undo (and, for the repository's producer, make) encoding 1 of signed
// containers: memory -> WinZip AES-256 -> LZMA (zip method 14) or stored (0).

#include <cstdint>
#include <string>
#include <string_view>

#include "distribution/tarn3/ZipStream.h"

namespace tarn3::mzutil {

// Owns one stream handle, initially none.
class MzStream {
 public:
  MzStream() = default;
  ~MzStream();
  MzStream(const MzStream&) = delete;
  MzStream& operator=(const MzStream&) = delete;

  // The address of the handle, for the calls that create the stream.
  utilities::zip::Stream** operator&() { return &handle_; }
  explicit operator void*() const { return handle_; }
  utilities::zip::Stream* get() const { return handle_; }

 private:
  utilities::zip::Stream* handle_ = nullptr;
};

class CompressedEncryptedDataStreamLayers {
 public:
  // Throws "Failed to create memory stream", "Failed to create AES stream", "Failed to create
  // LZMA compress stream" / "Failed to create RAW compress stream" (runtime errors), or the logic
  // error "Internal error: unsupported compression algorithm <method>".
  CompressedEncryptedDataStreamLayers(const char* password, std::uint16_t method);
  virtual ~CompressedEncryptedDataStreamLayers();

 protected:
  // Destroyed in reverse order: compression, AES, memory.
  MzStream memory_stream_;
  MzStream aes_stream_;
  MzStream compress_stream_;
};

class CompressedEncryptedDataDecoder : public CompressedEncryptedDataStreamLayers {
 public:
  // `data` is borrowed and must outlive the decoder. Throws "Failed to open mem stream",
  // "Failed to open AES stream" (also for a wrong password) or "Failed to open compress stream".
  CompressedEncryptedDataDecoder(const std::string& data, const char* password,
                                 std::uint16_t method);
  // Bytes read, 0 at the end of the document, a negative code on failure.
  std::int32_t Read(void* buffer, std::int32_t length);
  // Throws "Error expanding tarn3 xml file: <code>".
  std::string ReadString();
};

// The producer's side: compresses and encrypts a whole document. A salt of 16 bytes makes the
// output reproducible; empty means random.
std::string pack_compressed_encrypted(std::string_view document, const char* password,
                                      std::uint16_t method, int level, const std::string& salt);

}  // namespace tarn3::mzutil
