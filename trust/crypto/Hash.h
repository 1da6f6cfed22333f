#pragma once
// Incremental SHA-1 / SHA-256 over bytes and streams.

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace crypto {

// A small integer that doubles as a bit mask. 1 is accepted by parse_hash_algorithm only.
enum hash_algo : int { sha1 = 2, sha256 = 4, sha384 = 8 };

// Stores 1, 2, 4 or 8 and answers true; any other value leaves `out` untouched.
bool parse_hash_algorithm(int value, hash_algo& out);

// One hasher is used by one thread at a time. Each digest is finished once, on first request.
class hash {
 public:
  static constexpr std::size_t block_size = 8192;

  // Bit 2 enables SHA-1, bit 4 SHA-256; other bits enable nothing.
  explicit hash(int mask);
  virtual ~hash();
  hash(const hash&) = delete;
  hash& operator=(const hash&) = delete;

  virtual void add_data(const void* data, std::size_t length);
  // Reads the stream to its end in 8,192-byte blocks.
  virtual void add_stream(std::istream& in);
  // Not available on this platform: throws std::logic_error.
  virtual void add_handle(int handle);
  // As add_stream, writing each block to `out` before hashing it.
  virtual void copy_stream(std::istream& in, std::ostream& out);

  // Throws hash_exception "unknown algorithm: <n>" outside 1, 2, 4, 8.
  bool is_algorithm_enabled(hash_algo algorithm) const;
  // The raw digest; throws hash_exception for an algorithm not enabled in the constructor.
  std::string rawdigest(hash_algo algorithm);

 private:
  struct impl;
  void feed(std::istream& in, std::ostream* out);
  std::unique_ptr<impl> impl_;
};

}  // namespace crypto
