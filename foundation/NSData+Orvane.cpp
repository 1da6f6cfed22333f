/*
 * Turns byte buffers into text (hexadecimal, digests, Base64), reads Base64 back, and encrypts or
 * decrypts with AES-256. aesEncrypt and aesDecrypt are doCipher with a fixed operation; doCipher
 * fetches the key, checks key and input, and runs one OpenSSL context from start to end. The key
 * is the only shared state: it is loaded on first use behind a mutex and then served from memory.
 * The transform reports failure as nil plus an error, while the Base64 helpers return an empty
 * result.
 */
#include "foundation/NSData+Orvane.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/Base64.h"
#include "foundation/NSString+Orvane.h"
#include "platform/crypto/OpenSSL.h"
#include "platform/foundation/PropertyList.h"
#include "platform/sys/Paths.h"

namespace NSData {

using platform::foundation::Error;
using platform::foundation::Value;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hexDigest(const EVP_MD* algorithm, const Data& data) {
  return platform::crypto::hex(platform::crypto::digest(algorithm, data.data(), data.size()));
}

// The data key, read from the settings file on first use and kept for the process.
struct KeyStore {
  std::mutex mutex;
  bool loaded = false;
  std::optional<Data> key;  // whatever the setting holds; checked by the transform
};

KeyStore& keyStore() {
  // Allocated once and never destroyed, so the store stays usable while static objects are torn
  // down at exit.
  static KeyStore& store = *new KeyStore();
  return store;
}

std::optional<Data> dataEncryptionKey() {
  KeyStore& store = keyStore();
  std::lock_guard lock(store.mutex);
  if (!store.loaded) {
    // Set before the read, so a missing file or a value that is not data is remembered too: later
    // calls get nullopt without reading the file again, until reloadDataEncryptionKeyForTesting
    // clears the flag.
    store.loaded = true;
    const auto settings = platform::foundation::readPropertyListFile(
        platform::sys::path(kDataEncryptionSettingsPath));
    if (settings) {
      if (const Data* key = (*settings)[kDataEncryptionKeySettingKey].asData()) store.key = *key;
    }
  }
  // The caller gets a copy made under the lock, so it can use the key while another thread reloads
  // it.
  return store.key;
}

Error encryptionError(std::int32_t status, const char* description = nullptr) {
  Value::Dictionary userInfo;
  if (description) userInfo.set(platform::foundation::NSLocalizedDescriptionKey, description);
  return Error(kEncryptionErrorDomain, status, std::move(userInfo));
}

}  // namespace

bool hasContent(const std::optional<Data>& data) { return data && !data->empty(); }

bool isNilOrEmpty(const std::optional<Data>& data) { return !data || data->empty(); }

std::string hexDescription(const std::optional<Data>& data) {
  return isNilOrEmpty(data) ? "(null)" : hexRepresentation(*data);
}

std::string hexRepresentation(const Data& data) {
  std::string out = "<";
  for (std::size_t i = 0; i < data.size(); ++i) {
    out += kHexDigits[data[i] >> 4];
    out += kHexDigits[data[i] & 0x0F];
    if (i % 4 == 3 && i + 1 < data.size()) out += ' ';
  }
  return out + ">";
}

std::optional<Data> aesEncrypt(const Data& data, Error* error) {
  return doCipher(data, kCCEncrypt, error);
}

std::optional<Data> aesDecrypt(const Data& data, Error* error) {
  return doCipher(data, kCCDecrypt, error);
}

std::optional<Data> doCipher(const Data& data, std::uint32_t operation, Error* error) {
  if (operation != kCCEncrypt && operation != kCCDecrypt) {
    platform::foundation::setError(error, encryptionError(kCCParamError));
    return std::nullopt;
  }
  const auto key = dataEncryptionKey();
  if (!key) {
    platform::foundation::setError(
        error, encryptionError(kCCParamError, "No data encryption key is configured."));
    return std::nullopt;
  }
  if (key->size() != kDataEncryptionKeyLength) {
    platform::foundation::setError(
        error, encryptionError(kCCKeySizeError, "The data encryption key is not 32 bytes long."));
    return std::nullopt;
  }
  // OpenSSL takes the length as an int. The margin of 32 keeps both the cast below and the sum of
  // the two output lengths in range.
  if (data.size() > static_cast<std::size_t>(INT32_MAX - 32)) {
    platform::foundation::setError(error, encryptionError(kCCParamError));
    return std::nullopt;
  }
  const bool encrypting = operation == kCCEncrypt;
  // Padding makes every ciphertext a whole number of 16-byte blocks, so another length is refused
  // before the cipher runs. Encryption accepts lengths that are not multiples of 16.
  if (!encrypting && data.size() % 16 != 0) {
    platform::foundation::setError(error, encryptionError(kCCAlignmentError));
    return std::nullopt;
  }

  platform::crypto::Owned<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
  if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, key->data(), nullptr,
                                    encrypting ? 1 : 0) != 1) {
    platform::foundation::setError(error, encryptionError(kCCMemoryFailure));
    return std::nullopt;
  }
  // Padding adds 1 to 16 bytes. Encrypting 16 bytes gives 32: the update writes one block and the
  // final call a block of padding. Encrypting 5 bytes gives 16, and the resize below cuts the
  // buffer of 21 to that.
  Data out(data.size() + 16);
  int written = 0;
  int last = 0;
  // On decryption the final call checks and removes the padding, so a wrong key or a damaged last
  // block usually shows up there. Empty input passes the length test above but fails here when
  // decrypting.
  if (EVP_CipherUpdate(context.get(), out.data(), &written, data.data(),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out.data() + written, &last) != 1) {
    platform::foundation::setError(error, encryptionError(kCCDecodeError));
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

void reloadDataEncryptionKeyForTesting() {
  KeyStore& store = keyStore();
  std::lock_guard lock(store.mutex);
  store.loaded = false;
  store.key.reset();
}

Data dataFromBase64String(const std::optional<std::string>& string) {
  if (NSString::isNilOrWhiteSpace(string)) return {};
  // The decoder skips bytes outside its alphabet, so non-ASCII text has to be refused beforehand;
  // otherwise its remaining letters would still be decoded.
  if (std::any_of(string->begin(), string->end(),
                  [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
    return {};
  }
  std::size_t length = 0;
  const auto decoded =
      newBase64Decode(string->data(), static_cast<ssize_t>(string->size()), &length);
  if (!decoded) return {};
  return Data(decoded.get(), decoded.get() + length);
}

namespace {
std::string encode(const Data& data, bool separateLines) {
  std::size_t length = 0;
  const auto text = newBase64Encode(data.data(), data.size(), separateLines, &length);
  return text ? std::string(text.get(), length) : std::string();
}
}  // namespace

std::string base64EncodedString(const Data& data) { return encode(data, true); }

std::string base64EncodedStringWithoutLineBreaks(const Data& data) { return encode(data, false); }

std::string sha1Hash(const Data& data) { return hexDigest(EVP_sha1(), data); }

std::string sha256Hash(const Data& data) { return hexDigest(EVP_sha256(), data); }

}  // namespace NSData
