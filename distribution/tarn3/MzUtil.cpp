/*
 * Packs and unpacks a document through three stacked streams: compression on top, AES below it,
 * memory at the bottom. Unpacking pulls bytes up through the stack, packing pushes them down, and
 * both open the layers from the bottom up. The decoder's layers are built by its base class and
 * opened by its own constructor, so a constructed decoder is ready to read.
 */
#include "distribution/tarn3/MzUtil.h"

#include <stdexcept>
#include <string>

#include "distribution/tarn3/ZipFormat.h"

namespace tarn3::mzutil {

using namespace utilities::zip;

// The handle can be null when construction stopped early. The result of Close is dropped because a
// destructor has no way to report it.
MzStream::~MzStream() {
  if (handle_ != nullptr) {
    (void)handle_->Close();
    delete handle_;
  }
}

CompressedEncryptedDataStreamLayers::CompressedEncryptedDataStreamLayers(const char* password,
                                                                         std::uint16_t method) {
  if ((*& memory_stream_ = new MemoryStream()) == nullptr) {
    throw std::runtime_error("Failed to create memory stream");
  }
  // Kept as a typed pointer for the AES setters below; aes_stream_ owns the object.
  auto* aes = new AesStream();
  if ((*& aes_stream_ = aes) == nullptr) {
    throw std::runtime_error("Failed to create AES stream");
  }
  if (method == kMethodLzma) {
    *&compress_stream_ = new LzmaStream();
    if (compress_stream_.get() == nullptr) {
      throw std::runtime_error("Failed to create LZMA compress stream");
    }
  } else if (method == kMethodStore) {
    *&compress_stream_ = new RawStream();
    if (compress_stream_.get() == nullptr) {
      throw std::runtime_error("Failed to create RAW compress stream");
    }
  } else {
    throw std::logic_error("Internal error: unsupported compression algorithm " +
                           std::to_string(method));
  }
  aes->SetPassword(password != nullptr ? password : "");
  aes->SetEncryptionMode(kAesStrength256);
  aes->SetBase(memory_stream_.get());
  compress_stream_.get()->SetBase(aes);
}

CompressedEncryptedDataStreamLayers::~CompressedEncryptedDataStreamLayers() {
  // Members go in reverse order of declaration: compression, AES, memory.
}

CompressedEncryptedDataDecoder::CompressedEncryptedDataDecoder(const std::string& data,
                                                               const char* password,
                                                               std::uint16_t method)
    : CompressedEncryptedDataStreamLayers(password, method) {
  auto* memory = static_cast<MemoryStream*>(memory_stream_.get());
  memory->SetBuffer(data);
  if (memory->Open(Mode::Read) != kOk) {
    throw std::runtime_error("Failed to open mem stream");
  }
  Stream* aes = aes_stream_.get();
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  aes->SetTotalInMax(size);
  if (aes->Open(Mode::Read) != kOk) {
    throw std::runtime_error("Failed to open AES stream");
  }
  // Header and footer belong to the AES layer and are not compressed data. If they came to 28
  // bytes, 1000 bytes of input would leave 972.
  compress_stream_.get()->SetTotalInMax(size - aes->HeaderSize() - aes->FooterSize());
  if (compress_stream_.get()->Open(Mode::Read) != kOk) {
    throw std::runtime_error("Failed to open compress stream");
  }
}

std::int32_t CompressedEncryptedDataDecoder::Read(void* buffer, std::int32_t length) {
  return compress_stream_.get()->Read(buffer, length);
}

std::string CompressedEncryptedDataDecoder::ReadString() {
  std::string result;
  std::string buffer(kChunkSize, '\0');
  for (;;) {
    std::int32_t n = Read(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    if (n < 0) {
      throw std::runtime_error("Error expanding tarn3 xml file: " + std::to_string(n));
    }
    if (n == 0) {
      return result;
    }
    // Appends only the n bytes just read, since the rest of the buffer may hold an earlier piece.
    result.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::string pack_compressed_encrypted(std::string_view document, const char* password,
                                      std::uint16_t method, int level, const std::string& salt) {
  MemoryStream memory;
  AesStream aes;
  // Declared after the two streams it writes into, so it is destroyed before them.
  std::unique_ptr<Stream> compress = MakeCompressionStream(method, level);
  if (!compress) {
    throw std::logic_error("Internal error: unsupported compression algorithm " +
                           std::to_string(method));
  }
  aes.SetPassword(password != nullptr ? password : "");
  aes.SetEncryptionMode(kAesStrength256);
  aes.SetSalt(salt);
  aes.SetBase(&memory);
  compress->SetBase(&aes);
  // The first error sticks: later steps are skipped and its code ends up in the exception.
  std::int32_t err = memory.Open(Mode::Write);
  if (err == kOk) err = aes.Open(Mode::Write);
  if (err == kOk) err = compress->Open(Mode::Write);
  // Two and a half chunks go out as three pieces, the last one half full; an empty document writes
  // no piece but still opens and closes the layers.
  for (std::size_t at = 0; err == kOk && at < document.size(); at += kChunkSize) {
    const std::string_view piece = document.substr(at, kChunkSize);
    std::int32_t n = compress->Write(piece.data(), static_cast<std::int32_t>(piece.size()));
    if (n < 0) err = n;
  }
  // Closing can push out the last compressed bytes, so it comes before the AES layer is closed;
  // the contents are read after both.
  if (err == kOk) err = compress->Close();
  if (err == kOk) err = aes.Close();
  if (err != kOk) {
    throw std::runtime_error("Error compressing tarn3 document: " + std::to_string(err));
  }
  return memory.Contents();
}

}  // namespace tarn3::mzutil
