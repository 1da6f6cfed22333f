#include "foundation/OrvaneDiagnostics.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

std::string ours(const std::string& message) {
  unsigned char digest[32];
  sha256(reinterpret_cast<const unsigned char*>(message.data()),
         static_cast<std::uint32_t>(message.size()), digest);
  return hex(digest, sizeof digest);
}

std::string reference(const std::string& message) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, length);
}

std::vector<unsigned char> bytes(std::size_t count) {
  std::vector<unsigned char> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(i * 7 + 3);
  return out;
}

TEST(Sha256, MatchesPublishedDigests) {
  EXPECT_EQ(ours(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ours("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ours("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, PadsAroundTheBlockEdgesLikeTheReference) {
  // 55 bytes still fit the length in one block, 56 need a second; 63/64/65 cross a block.
  for (std::size_t length : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
    const std::string message(length, 'x');
    EXPECT_EQ(ours(message), reference(message)) << length;
  }
}

TEST(Sha256, UpdateInPiecesEqualsOneCall) {
  const auto message = bytes(1 + 63 + 70 + 200);
  unsigned char whole[32];
  sha256(message.data(), static_cast<std::uint32_t>(message.size()), whole);

  const std::vector<std::vector<std::uint32_t>> splits = {
      {1, 63, 70, 200}, {0, 64, 0, 270}, {13, 13, 13, 295}, {333, 1}};
  for (const auto& split : splits) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::size_t offset = 0;
    for (std::uint32_t piece : split) {
      sha256_update(&ctx, message.data() + offset, piece);
      offset += piece;
    }
    ASSERT_EQ(offset, message.size());
    unsigned char digest[32];
    sha256_final(&ctx, digest);
    EXPECT_EQ(hex(digest, 32), hex(whole, 32)) << split.size() << " pieces, first " << split[0];
  }
}

TEST(Sha256, TransformIgnoresNonPositiveCounts) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  const auto block = bytes(64);
  sha256_transf(&ctx, block.data(), 0);
  sha256_transf(&ctx, block.data(), -1);
  EXPECT_EQ(0, std::memcmp(ctx.h, sha256_h0, sizeof ctx.h));
}

// The reference's own SHA-256 state, set as if `length` bytes (whole blocks) had been hashed
// already with the initial value as the chaining value, as `sha256_ctx` below is set. OpenSSL
// keeps this state structure for old code only; nothing else lets a test set the length.
class ReferenceFromLength {
 public:
  explicit ReferenceFromLength(std::uint64_t length) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA256_Init(&ctx_);
#pragma GCC diagnostic pop
    ctx_.Nl = static_cast<SHA_LONG>(length * 8);
    ctx_.Nh = static_cast<SHA_LONG>((length * 8) >> 32);
  }
  void update(const unsigned char* data, std::size_t size) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA256_Update(&ctx_, data, size);
#pragma GCC diagnostic pop
  }
  std::string hexDigest() {
    unsigned char digest[32];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA256_Final(digest, &ctx_);
#pragma GCC diagnostic pop
    return hex(digest, sizeof digest);
  }

 private:
  SHA256_CTX ctx_;
};

// Past 512 MiB the bit count no longer fits 32 bits, past 4 GiB the byte count neither; the
// digest must still be right. Both sides start a few MiB before each edge, as if the bytes before
// it had been hashed (the same chaining value and length on both), and stream across it: hashing
// the whole 4 GiB here would take minutes under the sanitizers and checks nothing more, the
// compression of each block being the same at any length.
TEST(Sha256, StreamsPast512MiBLikeTheReference) {
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<unsigned char> chunk(kChunk + 5);
  for (const std::uint64_t edge : {std::uint64_t{1} << 29, std::uint64_t{1} << 32}) {
    SCOPED_TRACE(edge);
    const std::uint64_t start = edge - 3 * kChunk;
    sha256_ctx ctx;
    sha256_init(&ctx);
    ctx.total_length = start;
    ReferenceFromLength ref(start);
    for (std::size_t i = 0; i < 6; ++i) {
      // Chunks of uneven size keep the buffered tail moving across block edges.
      const std::size_t size = kChunk + i;
      std::memset(chunk.data(), static_cast<int>(i * 37 + 1), size);
      sha256_update(&ctx, chunk.data(), static_cast<std::uint32_t>(size));
      ref.update(chunk.data(), size);
    }
    unsigned char digest[32];
    sha256_final(&ctx, digest);
    EXPECT_EQ(hex(digest, 32), ref.hexDigest());
  }
}

TEST(DiagnosticsDigest, WritesAsManyHexDigitsAsFitAndAlwaysReturns64) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  for (std::uint32_t bufferLength : {0u, 1u, 63u, 64u, 65u, 80u}) {
    SCOPED_TRACE(bufferLength);
    std::string buffer(80, '#');
    EXPECT_EQ(orvane_diagnostics_digest(buffer.data(), bufferLength, "abc", 3), 64);
    const std::size_t written = std::min<std::size_t>(bufferLength, 64);
    EXPECT_EQ(buffer.substr(0, written), abc.substr(0, written));
    EXPECT_EQ(buffer.substr(written), std::string(80 - written, '#'));  // untouched, no NUL
  }
}

TEST(DiagnosticsDigest, WritesNothingForAnInvalidDataLength) {
  std::string buffer(64, '#');
  EXPECT_EQ(orvane_diagnostics_digest(buffer.data(), 64, "abc", -1), 64);
  EXPECT_EQ(orvane_diagnostics_digest(buffer.data(), 64, nullptr, 3), 64);
  EXPECT_EQ(buffer, std::string(64, '#'));
  EXPECT_EQ(orvane_diagnostics_digest(buffer.data(), 64, nullptr, 0), 64);
  EXPECT_EQ(buffer, ours(""));
}

TEST(DiagnosticsSourceBaseName, PointsAfterTheLastSlashWithoutCopying) {
  const char* path = "/a/b/File.m";
  EXPECT_EQ(orvane_diagnostics_srcbasename(path), path + 5);
  const char* bare = "File.m";
  EXPECT_EQ(orvane_diagnostics_srcbasename(bare), bare);
  EXPECT_STREQ(orvane_diagnostics_srcbasename("/a/b/"), "");
  EXPECT_STREQ(orvane_diagnostics_srcbasename(nullptr), "");
}

}  // namespace
