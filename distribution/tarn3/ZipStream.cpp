/*
 * Moves entry data through stacked streams, where the coding layers read from or write to the
 * stream below them through base_, and memory or a window of the archive sits at the bottom. When
 * reading, the compression layers cap themselves by total_in_max_ (encoded bytes) and
 * total_out_max_ (decoded bytes), and a negative maximum means unknown. Open comes first, since it
 * sets up keys and coders. Reads then go on until 0, and CheckEnd shows whether the coded data
 * really stopped at the declared size. Writers finish with Close, which emits what the encoder
 * still holds or the authentication code. Failures travel upwards as negative codes, some with
 * words in problem_.
 */
#include "distribution/tarn3/ZipStream.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "distribution/tarn3/ZipFormat.h"

namespace utilities::zip {

Stream::~Stream() = default;
RandomAccess::~RandomAccess() = default;

// Gathers exactly size bytes from a base that may return fewer per call: if 10 are wanted and 6
// arrive, the next call asks for 4. It is meant for fixed structures such as salts and headers, so
// an early end is an error here and not a short result.
std::int32_t Stream::ReadBaseFully(void* buffer, std::int32_t size) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int32_t done = 0;
  while (done < size) {
    std::int32_t n = base_->Read(out + done, size - done);
    if (n < 0) {
      return n;
    }
    if (n == 0) {
      return kReadError;
    }
    done += n;
  }
  return kOk;
}

std::int32_t Stream::WriteBaseFully(const void* buffer, std::int32_t size) {
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::int32_t done = 0;
  while (done < size) {
    std::int32_t n = base_->Write(in + done, size - done);
    if (n < 0) {
      return n;
    }
    // A base that accepts nothing would keep this loop running forever, so 0 counts as a failure.
    if (n == 0) {
      return kWriteError;
    }
    done += n;
  }
  return kOk;
}

// An unknown size gives the int64 maximum, so callers can take the minimum of this and their
// buffer size without a special case. The result does not go below 0.
std::int64_t Stream::InputLeft() const {
  if (total_in_max_ < 0) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return std::max<std::int64_t>(0, total_in_max_ - total_in_);
}

// Fills the buffer only once the codec has used up the previous bytes, because next_in points into
// that same buffer. It works for zlib and liblzma alike, as both name their fields next_in and
// avail_in. inputEnded is set when the declared input is used up or the base returns 0; it is not
// an error by itself, and the caller decides.
template <typename Codec>
std::int32_t Stream::RefillDecoder(Codec& codec, std::vector<std::uint8_t>& buffer,
                                   bool& inputEnded) {
  inputEnded = false;
  if (codec.avail_in != 0) {
    return kOk;
  }
  // Capped by InputLeft() so that the base is not read beyond this entry's data: with 100 bytes
  // left and a larger buffer, 100 are requested.
  std::int32_t chunk = static_cast<std::int32_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), InputLeft()));
  std::int32_t n = chunk > 0 ? base_->Read(buffer.data(), chunk) : 0;
  if (n < 0) {
    return n;
  }
  total_in_ += n;
  codec.next_in = buffer.data();
  codec.avail_in = static_cast<decltype(codec.avail_in)>(n);
  inputEnded = n == 0;
  return kOk;
}

// Called after the declared output has been delivered, when the decoder may not yet have seen its
// end mark. It keeps decoding until step reports the end (1 for the end, 0 to go on, -1 for
// damage) and refuses both surplus output and surplus input.
template <typename Codec, typename Step>
std::int32_t Stream::CheckDecoderEnd(Codec& codec, std::vector<std::uint8_t>& buffer, bool& ended,
                                     const char* name, const char* endMissing, Step step) {
  // One byte of room past the declared output: the end must come without using it.
  std::uint8_t extra = 0;
  while (!ended) {
    bool inputEnded = false;
    if (std::int32_t err = RefillDecoder(codec, buffer, inputEnded); err != kOk) {
      return err;
    }
    if (inputEnded) {
      problem_ = endMissing;
      return kDataError;
    }
    codec.next_out = &extra;
    codec.avail_out = 1;
    const int state = step();
    // Tested before the state, so a surplus byte is refused even if the same step also reaches the
    // end.
    if (codec.avail_out == 0) {
      problem_ = std::string(name) + " data holds more than the declared size";
      return kDataError;
    }
    if (state > 0) {
      ended = true;
    } else if (state < 0) {
      return kDataError;
    }
  }
  // Leftovers can sit in the codec's buffer or still be unread in the base, so both are tested.
  // This needs a known input size: with a negative total_in_max_, InputLeft() is the int64 maximum
  // and the check fails.
  if (codec.avail_in != 0 || InputLeft() > 0) {
    problem_ = std::string("compressed bytes follow the end of the ") + name + " data";
    return kDataError;
  }
  return kOk;
}

// Runs the encoder with an empty output buffer each round and passes on what it produced.
// total_in_ counts these encoded bytes when writing too, so it ends up as the compressed size.
template <typename Codec, typename Step>
std::int32_t Stream::DrainEncoder(Codec& codec, std::vector<std::uint8_t>& buffer, bool finishing,
                                  Step step) {
  for (;;) {
    codec.next_out = buffer.data();
    codec.avail_out = static_cast<decltype(codec.avail_out)>(buffer.size());
    const int state = step();
    if (state < 0) {
      return kDataError;
    }
    const std::size_t n = buffer.size() - codec.avail_out;
    if (n > 0) {
      std::int32_t err = WriteBaseFully(buffer.data(), static_cast<std::int32_t>(n));
      if (err != kOk) {
        return err;
      }
      total_in_ += static_cast<std::int64_t>(n);
    }
    // Finishing lasts until the encoder reports its end. Otherwise the input must be consumed and
    // the output buffer must have room left, because a completely filled buffer may mean that more
    // output is waiting.
    if (finishing ? state > 0 : codec.avail_in == 0 && codec.avail_out != 0) {
      return kOk;
    }
  }
}

// ---- memory ----

std::int32_t MemoryStream::Open(Mode mode) {
  mode_ = mode;
  position_ = 0;
  written_.clear();
  return kOk;
}

std::int32_t MemoryStream::Read(void* buffer, std::int32_t size) {
  if (size < 0) {
    return kParamError;
  }
  // position_ grows only by n, which is at most what is left, so the subtraction cannot wrap. At
  // the end n is 0 and the result 0 signals it.
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), view_.size() - position_);
  // An empty view may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (n > 0) {
    std::memcpy(buffer, view_.data() + position_, n);
  }
  position_ += n;
  total_out_ += static_cast<std::int64_t>(n);
  return static_cast<std::int32_t>(n);
}

std::int32_t MemoryStream::Write(const void* buffer, std::int32_t size) {
  if (size < 0) {
    return kParamError;
  }
  written_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(size));
  return size;
}

// ---- window ----

std::int32_t WindowStream::Open(Mode mode) {
  if (mode != Mode::Read) {
    return kSupportError;
  }
  std::uint64_t size = source_.Size();
  // Written without offset_ + length_, which could wrap around. With a source of 100 bytes, offset
  // 90 and length 20, 20 > 10 gives kFormatError. The first test keeps the subtraction in the
  // second from wrapping.
  if (offset_ > size || length_ > size - offset_) {
    return kFormatError;
  }
  return kOk;
}

// The position is kept in total_out_ of this object and handed to ReadAt, so windows over one
// source do not disturb each other's place. Open has to succeed first, as the bounds are checked
// there and not here.
std::int32_t WindowStream::Read(void* buffer, std::int32_t size) {
  if (size < 0) {
    return kParamError;
  }
  std::uint64_t left = length_ - static_cast<std::uint64_t>(total_out_);
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::uint64_t(size)));
  if (n == 0) {
    return 0;
  }
  std::int32_t err = source_.ReadAt(offset_ + static_cast<std::uint64_t>(total_out_), buffer, n);
  if (err != kOk) {
    return err;
  }
  total_out_ += static_cast<std::int64_t>(n);
  return static_cast<std::int32_t>(n);
}

// ---- raw ----

std::int32_t RawStream::Open(Mode mode) {
  mode_ = mode;
  return base_ ? kOk : kParamError;
}

// Applies both limits. With 10 input bytes left and 5 output bytes left, a request for 50 reads at
// most 5, and the 5 surplus input bytes are left for CheckEnd to find. A short read from the base
// is passed on as it is.
std::int32_t RawStream::Read(void* buffer, std::int32_t size) {
  std::int32_t want = static_cast<std::int32_t>(std::min<std::int64_t>(size, InputLeft()));
  if (total_out_max_ >= 0) {
    want = static_cast<std::int32_t>(
        std::min<std::int64_t>(want, std::max<std::int64_t>(0, total_out_max_ - total_out_)));
  }
  if (want <= 0) {
    return 0;
  }
  std::int32_t n = base_->Read(buffer, want);
  if (n > 0) {
    total_in_ += n;
    total_out_ += n;
  }
  return n;
}

// Stored bytes map one to one, so input left over after the declared output means that the two
// sizes disagree: 10 stored bytes with a declared size of 8 leave 2.
std::int32_t RawStream::CheckEnd() {
  if (total_in_max_ >= 0 && InputLeft() > 0) {
    problem_ = "stored data is longer than the declared size";
    return kDataError;
  }
  return kOk;
}

std::int32_t RawStream::Write(const void* buffer, std::int32_t size) {
  std::int32_t err = WriteBaseFully(buffer, size);
  if (err != kOk) {
    return err;
  }
  total_in_ += size;
  total_out_ += size;
  return size;
}

// ---- WinZip AES ----

namespace {

// The WinZip AES format fixes this count; any other value derives different keys, and existing
// archives no longer open.
constexpr int kPbkdf2Rounds = 1000;
constexpr std::size_t kKeystreamBlocks = 4096;  // 64 KiB of key stream per refill

// Strengths 1, 2 and 3 give keys of 16, 24 and 32 bytes.
std::size_t KeySize(int strength) { return 8 + 8 * static_cast<std::size_t>(strength); }

}  // namespace

// Strengths 1, 2 and 3 give 8, 12 and 16 bytes, so the 16-byte salt array in Open holds the
// longest.
std::size_t AesStream::SaltSize(int strength) { return 4 + 4 * static_cast<std::size_t>(strength); }

// Owns the OpenSSL objects and the key stream. Counter mode is built from ECB encryption of
// counter blocks because the format counts in little-endian order, while OpenSSL's own CTR mode
// counts in big-endian order.
struct AesStream::Crypto {
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* macContext = nullptr;
  std::uint64_t counter = 0;
  std::uint8_t keystream[16 * kKeystreamBlocks];
  std::uint8_t counters[16 * kKeystreamBlocks] = {};  // bytes 8 to 15 of each block stay zero
  // Used equals size from the start, which marks the key stream as empty and makes the first
  // Transform call Refill.
  std::size_t keystreamUsed = sizeof keystream;
  std::size_t keystreamSize = sizeof keystream;

  // The OpenSSL free functions accept null, so a Crypto that Open filled only in part can be
  // destroyed as well.
  ~Crypto() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(macContext);
    EVP_MAC_free(mac);
  }

  // Encrypts the next 4096 counter blocks in one call. The counter is raised before use, so the
  // first block holds 1. Counters and key stream have separate arrays because encrypting in place
  // would overwrite the zero upper halves that each block needs.
  bool Refill() {
    for (std::size_t i = 0; i < kKeystreamBlocks; ++i) {
      ++counter;
      for (int b = 0; b < 8; ++b) {
        // Lowest byte first: counter 258 is stored as 2, 1, 0, 0, 0, 0, 0, 0.
        counters[i * 16 + static_cast<std::size_t>(b)] =
            static_cast<std::uint8_t>(counter >> (8 * b));
      }
    }
    int outLength = 0;
    if (EVP_EncryptUpdate(cipher, keystream, &outLength, counters, sizeof counters) != 1 ||
        outLength != static_cast<int>(sizeof keystream)) {
      return false;
    }
    keystreamUsed = 0;
    return true;
  }
};

AesStream::AesStream() = default;
AesStream::~AesStream() = default;

std::int64_t AesStream::HeaderSize() const {
  return static_cast<std::int64_t>(SaltSize(strength_) + kAesVerifierSize);
}

std::int64_t AesStream::FooterSize() const { return kAesFooterSize; }

// Derives the keys from password and salt. Reading takes salt and verifier from the base and
// compares the verifier; writing chooses the salt and puts both in front of the data. crypto_ is
// set only after these checks, and Read and Write refuse to work while it is null.
std::int32_t AesStream::Open(Mode mode) {
  mode_ = mode;
  finished_ = false;
  total_in_ = 0;
  total_out_ = 0;
  if (strength_ < 1 || strength_ > 3 || base_ == nullptr || password_.empty()) {
    return kParamError;
  }
  const std::size_t saltSize = SaltSize(strength_);
  const std::size_t keySize = KeySize(strength_);
  std::uint8_t salt[16];
  std::uint8_t verifier[kAesVerifierSize];
  if (mode == Mode::Read) {
    // The total covers salt, verifier, data and code. Anything smaller than the three fixed parts
    // is refused, so the data length that Read computes does not start below 0.
    if (total_in_max_ >= 0 &&
        total_in_max_ < static_cast<std::int64_t>(saltSize + kAesVerifierSize + kAesFooterSize)) {
      return kFormatError;
    }
    std::int32_t err = ReadBaseFully(salt, static_cast<std::int32_t>(saltSize));
    if (err == kOk) {
      err = ReadBaseFully(verifier, kAesVerifierSize);
    }
    if (err != kOk) {
      return err;
    }
  } else if (salt_.size() == saltSize) {
    // A preset salt must have exactly the length for the strength. Without one a random salt is
    // drawn: the counter starts at 1 for each entry, so the same password and salt would repeat
    // the same key stream.
    std::memcpy(salt, salt_.data(), saltSize);
  } else if (!salt_.empty()) {
    return kParamError;
  } else if (RAND_bytes(salt, static_cast<int>(saltSize)) != 1) {
    return kCryptError;
  }

  // Sized for strength 3. The derived bytes are the encryption key, then the HMAC key, then the
  // verifier; for strength 1 they start at 0, 16 and 32.
  std::uint8_t derived[32 + 32 + kAesVerifierSize];
  const std::size_t derivedSize = 2 * keySize + kAesVerifierSize;
  if (PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), salt,
                        static_cast<int>(saltSize), kPbkdf2Rounds, EVP_sha1(),
                        static_cast<int>(derivedSize), derived) != 1) {
    return kCryptError;
  }
  if (mode == Mode::Read) {
    // A match does not prove the password, since the verifier is short and a wrong password can
    // hit it by chance. That case shows up only when CheckCode compares the authentication code.
    if (CRYPTO_memcmp(derived + 2 * keySize, verifier, kAesVerifierSize) != 0) {
      OPENSSL_cleanse(derived, sizeof derived);
      return kPasswordError;
    }
  } else {
    std::memcpy(verifier, derived + 2 * keySize, kAesVerifierSize);
  }

  crypto_ = std::make_unique<Crypto>();
  const EVP_CIPHER* cipher = strength_ == 1   ? EVP_aes_128_ecb()
                             : strength_ == 2 ? EVP_aes_192_ecb()
                                              : EVP_aes_256_ecb();
  crypto_->cipher = EVP_CIPHER_CTX_new();
  crypto_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  crypto_->macContext = crypto_->mac ? EVP_MAC_CTX_new(crypto_->mac) : nullptr;
  // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
  char digestName[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                         OSSL_PARAM_construct_end()};
  if (crypto_->cipher == nullptr || crypto_->macContext == nullptr ||
      EVP_EncryptInit_ex(crypto_->cipher, cipher, nullptr, derived, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(crypto_->cipher, 0) != 1 ||
      EVP_MAC_init(crypto_->macContext, derived + keySize, keySize, params) != 1) {
    OPENSSL_cleanse(derived, sizeof derived);
    crypto_.reset();
    return kCryptError;
  }
  // The contexts hold their keys by now. OPENSSL_cleanse is used because the compiler may drop a
  // plain memset of an array that is not read again.
  OPENSSL_cleanse(derived, sizeof derived);

  if (mode == Mode::Read) {
    // Salt and verifier count as input, which Read relies on when it works out how much data is
    // left.
    total_in_ = static_cast<std::int64_t>(saltSize + kAesVerifierSize);
    return kOk;
  }
  std::int32_t err = WriteBaseFully(salt, static_cast<std::int32_t>(saltSize));
  if (err == kOk) {
    err = WriteBaseFully(verifier, kAesVerifierSize);
  }
  if (err == kOk) {
    total_in_ = static_cast<std::int64_t>(saltSize + kAesVerifierSize);
  }
  return err;
}

// XORs data with the key stream in place, so the same routine encrypts and decrypts. Unused key
// bytes are kept between calls: 10 bytes and then 20 use key bytes 0 to 9 and 10 to 29, just as
// one call with 30 would.
bool AesStream::Transform(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (crypto_->keystreamUsed == crypto_->keystreamSize && !crypto_->Refill()) {
      return false;
    }
    const std::size_t n = std::min(size, crypto_->keystreamSize - crypto_->keystreamUsed);
    const std::uint8_t* key = crypto_->keystream + crypto_->keystreamUsed;
    for (std::size_t i = 0; i < n; ++i) {
      data[i] ^= key[i];
    }
    crypto_->keystreamUsed += n;
    data += n;
    size -= n;
  }
  return true;
}

std::int32_t AesStream::Read(void* buffer, std::int32_t size) {
  if (!crypto_ || mode_ != Mode::Read || size < 0) {
    return kParamError;
  }
  if (total_in_max_ < 0) {
    return kParamError;  // without the total size the code cannot be found
  }
  if (finished_) {
    return 0;
  }
  // What remains before the authentication code. The code is checked only by the read after the
  // last data, so a caller that stops before getting 0 has data that is not yet authenticated.
  const std::int64_t dataLeft =
      total_in_max_ - static_cast<std::int64_t>(kAesFooterSize) - total_in_;
  std::int32_t want = static_cast<std::int32_t>(std::min<std::int64_t>(size, dataLeft));
  if (want <= 0) {
    return CheckCode();
  }
  std::int32_t n = base_->Read(buffer, want);
  if (n < 0) {
    return n;
  }
  if (n == 0) {
    return kReadError;  // the data ends before its declared size
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // The code covers the encrypted bytes, so the HMAC must see them before Transform decrypts them
  // in place.
  if (EVP_MAC_update(crypto_->macContext, bytes, static_cast<std::size_t>(n)) != 1 ||
      !Transform(bytes, static_cast<std::size_t>(n))) {
    return kCryptError;
  }
  total_in_ += n;
  total_out_ += n;
  return n;
}

// Reads the stored code that follows the data and compares it with the first kAesFooterSize bytes
// of the HMAC, as the format stores a shortened code. On a match the returned 0 becomes the end of
// data for Read's caller.
std::int32_t AesStream::CheckCode() {
  std::uint8_t expected[kAesFooterSize];
  std::int32_t err = ReadBaseFully(expected, kAesFooterSize);
  if (err != kOk) {
    return err;
  }
  total_in_ += kAesFooterSize;
  std::uint8_t code[EVP_MAX_MD_SIZE];
  std::size_t codeSize = 0;
  if (EVP_MAC_final(crypto_->macContext, code, &codeSize, sizeof code) != 1 ||
      codeSize < kAesFooterSize) {
    return kCryptError;
  }
  finished_ = true;
  if (CRYPTO_memcmp(code, expected, kAesFooterSize) != 0) {
    return kHashError;
  }
  return 0;
}

std::int32_t AesStream::Write(const void* buffer, std::int32_t size) {
  if (!crypto_ || mode_ != Mode::Write || size < 0 || finished_) {
    return kParamError;
  }
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::uint8_t chunk[kChunkSize];
  std::int32_t done = 0;
  while (done < size) {
    std::int32_t n = std::min<std::int32_t>(size - done, static_cast<std::int32_t>(sizeof chunk));
    // Transform works in place and the caller's buffer is const, so each piece is encrypted in a
    // copy. The order is the reverse of Read: encrypt first, then feed the HMAC, which again sees
    // encrypted bytes.
    std::memcpy(chunk, in + done, static_cast<std::size_t>(n));
    if (!Transform(chunk, static_cast<std::size_t>(n)) ||
        EVP_MAC_update(crypto_->macContext, chunk, static_cast<std::size_t>(n)) != 1) {
      return kCryptError;
    }
    std::int32_t err = WriteBaseFully(chunk, n);
    if (err != kOk) {
      return err;
    }
    done += n;
  }
  total_in_ += size;
  total_out_ += size;
  return size;
}

// Appends the shortened HMAC, without which the entry cannot be verified when read. finished_ is
// set first, so a second Close does nothing and later writes are refused.
std::int32_t AesStream::Close() {
  if (!crypto_ || mode_ != Mode::Write || finished_) {
    return kOk;
  }
  finished_ = true;
  std::uint8_t code[EVP_MAX_MD_SIZE];
  std::size_t codeSize = 0;
  if (EVP_MAC_final(crypto_->macContext, code, &codeSize, sizeof code) != 1 ||
      codeSize < kAesFooterSize) {
    return kCryptError;
  }
  std::int32_t err = WriteBaseFully(code, kAesFooterSize);
  if (err == kOk) {
    total_in_ += kAesFooterSize;
  }
  return err;
}

// ---- LZMA ----

LzmaStream::LzmaStream() : strm_(LZMA_STREAM_INIT) {}

LzmaStream::~LzmaStream() {
  if (initialised_) {
    lzma_end(&strm_);
  }
}

// The LZMA data of a zip entry starts with two version bytes, a two-byte little-endian properties
// size and the properties themselves. Reading parses this header and sets up the decoder from it;
// writing produces it. A stream can be opened successfully only once.
std::int32_t LzmaStream::Open(Mode mode) {
  mode_ = mode;
  if (base_ == nullptr || initialised_) {
    return kParamError;
  }
  buffer_.resize(kChunkSize);
  lzma_options_lzma options{};
  // LZMA_VLI_UNKNOWN ends the filter chain. The first filter points at options, which must be
  // filled before a coder is created from the chain.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (mode == Mode::Read) {
    std::uint8_t header[4 + kLzmaPropertiesSize];
    if (InputLeft() < static_cast<std::int64_t>(sizeof header)) {
      return kFormatError;
    }
    std::int32_t err = ReadBaseFully(header, sizeof header);
    if (err != kOk) {
      return err;
    }
    total_in_ += sizeof header;
    const unsigned propertiesSize = header[2] | (header[3] << 8);
    if (propertiesSize != kLzmaPropertiesSize) {
      return kFormatError;
    }
    const std::uint8_t* p = header + 4;
    // One byte packs three settings as (pb * 5 + lp) * 9 + lc, so valid values stay below 225. For
    // example, 93 gives lc = 3, lp = 0 and pb = 2.
    const unsigned lclppb = p[0];
    if (lclppb >= 9 * 5 * 5) {
      return kFormatError;
    }
    options.lc = lclppb % 9;
    options.lp = (lclppb / 9) % 5;
    options.pb = lclppb / 45;
    if (options.lc + options.lp > LZMA_LCLP_MAX) {
      return kFormatError;
    }
    std::uint32_t dictionary = static_cast<std::uint32_t>(p[1]) | (std::uint32_t(p[2]) << 8) |
                               (std::uint32_t(p[3]) << 16) | (std::uint32_t(p[4]) << 24);
    // Of unknown output size, larger distances fail as damaged data; of known size, the
    // dictionary needs no more than the output, and what is still above the limit is refused
    // before anything is reserved.
    std::uint64_t wanted = dictionary;
    if (total_out_max_ < 0) {
      wanted = std::min<std::uint64_t>(wanted, kMaxUnsizedDictionary);
    } else {
      // A distance cannot reach back further than the output produced so far. A 64 MiB dictionary
      // with 10,000 declared bytes therefore needs 10,000, and with 100 declared bytes the floor
      // of 4096 applies.
      wanted = std::min<std::uint64_t>(
          wanted, std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(total_out_max_)));
      if (wanted > kMaxDictionary) {
        problem_ = "LZMA dictionary of " + std::to_string(wanted >> 20) +
                   " MiB is above the limit of " + std::to_string(kMaxDictionary >> 20) + " MiB";
        return kMemError;
      }
    }
    options.dict_size =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, wanted));
    if (lzma_raw_decoder(&strm_, filters) != LZMA_OK) {
      return kMemError;
    }
    initialised_ = true;
    return kOk;
  }

  const std::uint32_t preset =
      level_ < 0 || level_ > 9 ? LZMA_PRESET_DEFAULT : static_cast<std::uint32_t>(level_);
  // Unlike the other liblzma calls here, this one returns true on failure.
  if (lzma_lzma_preset(&options, preset)) {
    return kParamError;
  }
  std::uint8_t header[4 + kLzmaPropertiesSize] = {kLzmaHeaderVersionMajor, kLzmaHeaderVersionMinor,
                                                  kLzmaPropertiesSize, 0};
  if (lzma_properties_encode(&filters[0], header + 4) != LZMA_OK) {
    return kParamError;
  }
  if (lzma_raw_encoder(&strm_, filters) != LZMA_OK) {
    return kMemError;
  }
  // Set before the header is written, so that the destructor frees the encoder even if that write
  // fails.
  initialised_ = true;
  std::int32_t err = WriteBaseFully(header, sizeof header);
  if (err == kOk) {
    total_in_ += sizeof header;
  }
  return err;
}

std::int32_t LzmaStream::Read(void* buffer, std::int32_t size) {
  if (!initialised_ || mode_ != Mode::Read || size < 0) {
    return kParamError;
  }
  std::int64_t want = size;
  if (total_out_max_ >= 0) {
    // Output stops at the declared size, perhaps before the decoder has met its end marker;
    // CheckEnd looks for the marker afterwards.
    want = std::min<std::int64_t>(want, total_out_max_ - total_out_);
  }
  if (ended_ || want <= 0) {
    return 0;
  }
  strm_.next_out = static_cast<std::uint8_t*>(buffer);
  strm_.avail_out = static_cast<std::size_t>(want);
  for (;;) {
    bool inputEnded = false;
    if (std::int32_t err = RefillDecoder(strm_, buffer_, inputEnded); err != kOk) {
      return err;
    }
    const std::size_t before = strm_.avail_out;
    lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
    const std::int32_t produced =
        static_cast<std::int32_t>(want) - static_cast<std::int32_t>(strm_.avail_out);
    // LZMA_BUF_ERROR only means that no progress was possible, not that the data is damaged. The
    // test for ended input below decides what it amounts to.
    if (ret == LZMA_STREAM_END) {
      ended_ = true;
    } else if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) {
      return kDataError;
    }
    if (ended_ || strm_.avail_out == 0) {
      total_out_ += produced;
      return produced;
    }
    // The decoder can still hold output after its last input, so the loop goes on until a call
    // without new input also yields nothing.
    if (inputEnded && strm_.avail_out == before) {
      // No end marker and no more input: only a stream of known size may end here, and the
      // reader above compares what it got with that size.
      if (total_out_max_ < 0 && produced == 0) {
        return kDataError;
      }
      total_out_ += produced;
      ended_ = true;
      return produced;
    }
  }
}

// An LZMA entry may legitimately end without a marker, so the search for one runs only when
// end_marker_expected_ is set.
std::int32_t LzmaStream::CheckEnd() {
  if (!initialised_ || mode_ != Mode::Read || !end_marker_expected_) {
    return kOk;
  }
  return CheckDecoderEnd(strm_, buffer_, ended_, "LZMA", "LZMA data ends without its end marker",
                         [this] {
                           const lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
                           return ret == LZMA_STREAM_END ? 1 : ret == LZMA_OK ? 0 : -1;
                         });
}

std::int32_t LzmaStream::Flush(lzma_action action) {
  return DrainEncoder(strm_, buffer_, action != LZMA_RUN, [this, action] {
    const lzma_ret ret = lzma_code(&strm_, action);
    return ret == LZMA_STREAM_END ? 1 : ret == LZMA_OK ? 0 : -1;
  });
}

std::int32_t LzmaStream::Write(const void* buffer, std::int32_t size) {
  if (!initialised_ || mode_ != Mode::Write || size < 0 || ended_) {
    return kParamError;
  }
  // The encoder reads straight from the caller's buffer. Flush returns kOk only once all of it is
  // consumed, so no pointer into it is needed after a successful call.
  strm_.next_in = static_cast<const std::uint8_t*>(buffer);
  strm_.avail_in = static_cast<std::size_t>(size);
  std::int32_t err = Flush(LZMA_RUN);
  if (err != kOk) {
    return err;
  }
  total_out_ += size;
  return size;
}

std::int32_t LzmaStream::Close() {
  if (!initialised_ || mode_ != Mode::Write || ended_) {
    return kOk;
  }
  // Set before flushing, so that a repeated Close does not finish the encoder twice and Write
  // refuses further data.
  ended_ = true;
  strm_.next_in = nullptr;
  strm_.avail_in = 0;
  return Flush(LZMA_FINISH);
}

// ---- deflate ----

DeflateStream::DeflateStream() : strm_{} {}

DeflateStream::~DeflateStream() {
  if (initialised_) {
    // zlib has separate clean-up calls for the two directions, and mode_ tells which state was set
    // up.
    if (mode_ == Mode::Read) {
      inflateEnd(&strm_);
    } else {
      deflateEnd(&strm_);
    }
  }
}

std::int32_t DeflateStream::Open(Mode mode) {
  mode_ = mode;
  if (base_ == nullptr || initialised_) {
    return kParamError;
  }
  buffer_.resize(kChunkSize);
  int ret;
  if (mode == Mode::Read) {
    // Negative window bits select raw deflate, the form zip entries use, without the zlib header
    // and checksum. inflate therefore cannot notice wrong content that still decodes; the CRC-32
    // of the entry has to show that.
    ret = inflateInit2(&strm_, -MAX_WBITS);
  } else {
    int level = level_ < 0 || level_ > 9 ? Z_DEFAULT_COMPRESSION : level_;
    ret = deflateInit2(&strm_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  }
  if (ret != Z_OK) {
    return kMemError;
  }
  initialised_ = true;
  return kOk;
}

std::int32_t DeflateStream::Read(void* buffer, std::int32_t size) {
  if (!initialised_ || mode_ != Mode::Read || size < 0) {
    return kParamError;
  }
  std::int64_t want = size;
  if (total_out_max_ >= 0) {
    want = std::min<std::int64_t>(want, total_out_max_ - total_out_);
  }
  if (ended_ || want <= 0) {
    return 0;
  }
  strm_.next_out = static_cast<Bytef*>(buffer);
  strm_.avail_out = static_cast<uInt>(want);
  for (;;) {
    bool inputEnded = false;
    if (std::int32_t err = RefillDecoder(strm_, buffer_, inputEnded); err != kOk) {
      return err;
    }
    const uInt before = strm_.avail_out;
    int ret = inflate(&strm_, Z_NO_FLUSH);
    const std::int32_t produced =
        static_cast<std::int32_t>(want) - static_cast<std::int32_t>(strm_.avail_out);
    if (ret == Z_STREAM_END) {
      ended_ = true;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return kDataError;
    }
    if (ended_ || strm_.avail_out == 0) {
      total_out_ += produced;
      return produced;
    }
    // Bytes already decoded are delivered first. If the data breaks off after 700 of 1000 wanted
    // bytes, this call returns 700 and the next one, producing nothing, returns kDataError.
    if (inputEnded && strm_.avail_out == before) {
      if (produced == 0) {
        return kDataError;  // the deflate data stops before its end block
      }
      total_out_ += produced;
      return produced;
    }
  }
}

// Deflate data carries its own last-block mark, so this check needs no flag as LZMA does. It also
// covers empty entries: with a declared size of 0, Read returns 0 without touching the input, and
// the end block is consumed only here.
std::int32_t DeflateStream::CheckEnd() {
  if (!initialised_ || mode_ != Mode::Read) {
    return kOk;
  }
  return CheckDecoderEnd(strm_, buffer_, ended_, "deflate",
                         "deflate data ends before its last block", [this] {
                           const int ret = inflate(&strm_, Z_NO_FLUSH);
                           return ret == Z_STREAM_END ? 1 : ret == Z_OK ? 0 : -1;
                         });
}

std::int32_t DeflateStream::Flush(int flush) {
  return DrainEncoder(strm_, buffer_, flush != Z_NO_FLUSH, [this, flush] {
    const int ret = deflate(&strm_, flush);
    // Z_BUF_ERROR is harmless here: when the previous round filled the buffer exactly, the extra
    // round may find nothing left to do.
    return ret == Z_STREAM_END ? 1 : ret == Z_OK || ret == Z_BUF_ERROR ? 0 : -1;
  });
}

std::int32_t DeflateStream::Write(const void* buffer, std::int32_t size) {
  if (!initialised_ || mode_ != Mode::Write || size < 0 || ended_) {
    return kParamError;
  }
  // The cast is needed because zlib's next_in is not a const pointer by default; deflate does not
  // change the input.
  strm_.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(buffer));
  strm_.avail_in = static_cast<uInt>(size);
  std::int32_t err = Flush(Z_NO_FLUSH);
  if (err != kOk) {
    return err;
  }
  total_out_ += size;
  return size;
}

std::int32_t DeflateStream::Close() {
  if (!initialised_ || mode_ != Mode::Write || ended_) {
    return kOk;
  }
  ended_ = true;
  strm_.next_in = nullptr;
  strm_.avail_in = 0;
  // Z_FINISH emits the pending data and the last block, without which CheckEnd would refuse the
  // entry on reading.
  return Flush(Z_FINISH);
}

// Gives an unopened stream for the method, or null for a method without a coder, which the caller
// has to test. Storing ignores the level; the other two replace a level outside 0 to 9 with their
// library's default when opened for writing.
std::unique_ptr<Stream> MakeCompressionStream(std::uint16_t method, int level) {
  switch (method) {
    case kMethodStore:
      return std::make_unique<RawStream>();
    case kMethodDeflate: {
      auto stream = std::make_unique<DeflateStream>();
      stream->SetLevel(level);
      return stream;
    }
    case kMethodLzma: {
      auto stream = std::make_unique<LzmaStream>();
      stream->SetLevel(level);
      return stream;
    }
    default:
      return nullptr;
  }
}

}  // namespace utilities::zip
