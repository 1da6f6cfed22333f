/*
 * Checks the hasher against published digests and against OpenSSL's one-shot function. Sizes
 * around the 8,192-byte block show that cutting a stream into blocks does not change the result.
 * The remaining tests fix the rules on state and identifiers: a digest is final once requested,
 * and an algorithm that is known but disabled is reported differently from an unknown one.
 */
#include "trust/crypto/Hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "trust/crypto/Encoding.h"
#include "trust/crypto/Exceptions.h"

namespace {

using crypto::hash;
using crypto::hash_algo;

// An independent result from a single OpenSSL call, with no blocks or slots involved.
std::string Reference(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  // 31 is odd, so each run of 256 bytes holds every byte value once, zero and those above 127
  // included.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return data;
}

TEST(Hash, KnownVectors) {
  const struct {
    std::string input;
    const char* sha1;
    const char* sha256;
  } vectors[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    // One pass has to serve both slots. The empty input never reaches add_data, and the million
    // bytes arrive as 122 full blocks and one of 576.
    hash both(hash_algo::sha1 | hash_algo::sha256);
    std::istringstream stream(v.input);
    both.add_stream(stream);
    EXPECT_EQ(crypto::hex(both.rawdigest(hash_algo::sha1)), v.sha1) << v.input.size();
    EXPECT_EQ(crypto::hex(both.rawdigest(hash_algo::sha256)), v.sha256) << v.input.size();
  }
}

TEST(Hash, StreamsAcrossTheBlockEdgeMatchOneShotDigests) {
  // 8191 fits in one short read. 8192 fills a block exactly, so a further read returns nothing;
  // 8193 leaves one byte for the second block.
  for (std::size_t size : {std::size_t{8191}, std::size_t{8192}, std::size_t{8193},
                           std::size_t{16384}, std::size_t{16385}, std::size_t{3 * 8192 + 100}}) {
    const std::string data = Pattern(size);
    hash streamed(hash_algo::sha256);
    std::istringstream in(data);
    std::ostringstream copy;
    streamed.copy_stream(in, copy);
    EXPECT_EQ(copy.str(), data) << size;
    EXPECT_EQ(streamed.rawdigest(hash_algo::sha256), Reference(EVP_sha256(), data)) << size;

    hash pieces(hash_algo::sha1);
    // An uneven split: the digest must depend on the bytes, not on how the calls divide them.
    pieces.add_data(data.data(), 5);
    pieces.add_data(data.data() + 5, size - 5);
    EXPECT_EQ(pieces.rawdigest(hash_algo::sha1), Reference(EVP_sha1(), data)) << size;
  }
}

TEST(Hash, DigestIsFinishedOnce) {
  hash h(hash_algo::sha256);
  h.add_data("abc", 3);
  const std::string first = h.rawdigest(hash_algo::sha256);
  // These bytes come after the digest was finished and must be ignored.
  h.add_data("more", 4);
  EXPECT_EQ(h.rawdigest(hash_algo::sha256), first);
  EXPECT_EQ(first.size(), 32u);
}

TEST(Hash, AlgorithmsNotEnabledOrUnknownAreRefused) {
  hash h(4);
  EXPECT_TRUE(h.is_algorithm_enabled(hash_algo::sha256));
  EXPECT_FALSE(h.is_algorithm_enabled(hash_algo::sha1));
  EXPECT_FALSE(h.is_algorithm_enabled(static_cast<hash_algo>(1)));
  EXPECT_FALSE(h.is_algorithm_enabled(hash_algo::sha384));
  // One is a supported algorithm left out of the mask, the other has no slot; both get the same
  // message.
  for (hash_algo algo : {hash_algo::sha1, hash_algo::sha384}) {
    try {
      h.rawdigest(algo);
      FAIL();
    } catch (const crypto::hash_exception& e) {
      EXPECT_STREQ(e.what(), "Checksum error: invalid algorithm: not enabled in constructor");
    }
  }
  try {
    // 3 is no identifier, though its bits are 1 and 2. The unknown-value check runs before the
    // enabled check, hence the other message.
    h.rawdigest(static_cast<hash_algo>(3));
    FAIL();
  } catch (const crypto::hash_exception& e) {
    EXPECT_STREQ(e.what(), "Checksum error: unknown algorithm: 3");
  }
  // The mask is 25, which has neither bit 2 nor bit 4.
  hash none(1 | 8 | 16);
  EXPECT_FALSE(none.is_algorithm_enabled(hash_algo::sha1));
  EXPECT_FALSE(none.is_algorithm_enabled(hash_algo::sha256));
  EXPECT_THROW(none.add_handle(0), std::logic_error);
}

TEST(Hash, ParsesTheKnownIdentifiersOnly) {
  for (int value : {1, 2, 4, 8}) {
    hash_algo out = hash_algo::sha1;
    EXPECT_TRUE(crypto::parse_hash_algorithm(value, out));
    EXPECT_EQ(static_cast<int>(out), value);
  }
  for (int value : {0, 3, 16, -1}) {
    // Starts from a value that is not among the refused inputs, so a stray write would show.
    hash_algo out = hash_algo::sha384;
    EXPECT_FALSE(crypto::parse_hash_algorithm(value, out));
    EXPECT_EQ(out, hash_algo::sha384);
  }
}

}  // namespace
