/*
 * Wraps an OpenSSL EVP_PKEY as a public or private key that can be generated, read from DER or a
 * keychain item, and written back as DER, PEM or an item. Each Key owns one reference to its
 * EVP_PKEY and releases it in the destructor. The private constructor takes over the caller's
 * reference; fromEVP adds one first, because its caller keeps its own. PEM and digest are drawn
 * from the public half alone, so a private key and its public key give the same digest.
 */
#include "platform/keychain/Key.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace platform::keychain {

namespace {

// Frees the context on each way out of generate, including the failing ones.
struct PkeyContext {
  EVP_PKEY_CTX* ctx;
  ~PkeyContext() { EVP_PKEY_CTX_free(ctx); }
};

// An i2d function given null only reports the length, so the first call sizes the buffer and the
// second fills it. The second call advances the pointer it is given, hence the separate p. The
// result is empty when no length can be had.
Data i2dData(int (*fn)(const EVP_PKEY*, unsigned char**), const EVP_PKEY* pkey) {
  int n = fn(pkey, nullptr);
  if (n <= 0) return {};
  Data out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  fn(pkey, &p);
  return out;
}

}  // namespace

Key::~Key() { EVP_PKEY_free(pkey_); }

std::shared_ptr<Key> Key::fromEVP(KeyClass keyClass, EVP_PKEY* pkey) {
  if (!pkey || EVP_PKEY_up_ref(pkey) != 1) return nullptr;
  return std::shared_ptr<Key>(new Key(keyClass, pkey));
}

Status Key::generate(KeyType type, int bits, std::shared_ptr<Key>* privateKey) {
  if (privateKey) privateKey->reset();
  EVP_PKEY* pkey = nullptr;
  if (type == KeyType::RSA) {
    if (bits < 1024 || bits > 8192) return errSecUnsupportedKeySize;
    PkeyContext c{EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr)};
    if (!c.ctx || EVP_PKEY_keygen_init(c.ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(c.ctx, bits) != 1 || EVP_PKEY_keygen(c.ctx, &pkey) != 1) {
      return errSecAllocate;
    }
  } else {
    // The size must match exactly: 521 gives P-521, while 512 names no curve and is refused.
    const char* curve = bits == 256   ? "P-256"
                        : bits == 384 ? "P-384"
                        : bits == 521 ? "P-521"
                                      : nullptr;
    if (!curve) return errSecUnsupportedKeySize;
    pkey = EVP_EC_gen(curve);
    if (!pkey) return errSecAllocate;
  }
  auto key = std::shared_ptr<Key>(new Key(KeyClass::Private, pkey));
  if (privateKey) *privateKey = std::move(key);
  return errSecSuccess;
}

std::shared_ptr<Key> Key::fromDER(KeyClass keyClass, const Data& der) {
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = nullptr;
  if (keyClass == KeyClass::Private) {
    pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  } else if (keyClass == KeyClass::Public) {
    pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  }
  // A symmetric class takes neither branch, so pkey is still null and the call ends here.
  if (!pkey) return nullptr;
  // Both d2i calls leave p behind the last byte they used, so leftover bytes make the input
  // invalid. No Key owns pkey yet, so it must be freed by hand.
  if (p != der.data() + der.size()) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return std::shared_ptr<Key>(new Key(keyClass, pkey));
}

std::shared_ptr<Key> Key::fromItem(const Item& item) {
  KeyClass keyClass;
  switch (item.itemClass) {
    case ItemClass::PrivateKey:
      keyClass = KeyClass::Private;
      break;
    case ItemClass::PublicKey:
      keyClass = KeyClass::Public;
      break;
    default:
      return nullptr;
  }
  auto key = fromDER(keyClass, item.data);
  if (key) key->itemId_ = item.id;
  return key;
}

std::optional<KeyType> Key::keyType() const {
  switch (EVP_PKEY_get_base_id(pkey_)) {
    case EVP_PKEY_RSA:
      return KeyType::RSA;
    case EVP_PKEY_EC:
      return KeyType::ECSECPrimeRandom;
    default:
      return std::nullopt;
  }
}

int Key::bitSize() const { return EVP_PKEY_get_bits(pkey_); }

std::shared_ptr<Key> Key::publicKey() const {
  if (class_ == KeyClass::Public) return fromEVP(KeyClass::Public, pkey_);
  // Encodes just the public half and decodes it again, so the result holds no private part.
  return fromDER(KeyClass::Public, i2dData(i2d_PUBKEY, pkey_));
}

Data Key::der() const {
  if (class_ == KeyClass::Public) return i2dData(i2d_PUBKEY, pkey_);
  // PKCS#8, whatever the algorithm.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey_);
  if (!info) return {};
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
  Data out(n > 0 ? static_cast<std::size_t>(n) : 0);
  unsigned char* p = out.data();
  if (n > 0) i2d_PKCS8_PRIV_KEY_INFO(info, &p);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

std::string Key::publicKeyPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string out;
  if (PEM_write_bio_PUBKEY(bio, pkey_) == 1) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    // The memory behind p belongs to the BIO and must be copied before BIO_free.
    out.assign(p, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return out;
}

Data Key::publicKeyDigest() const {
  // The bit string inside SubjectPublicKeyInfo is the key's own encoding.
  Data spki = i2dData(i2d_PUBKEY, pkey_);
  const unsigned char* p = spki.data();
  X509_PUBKEY* pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (!pub) return {};
  const unsigned char* bits = nullptr;
  int len = 0;
  Data digest;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub) == 1) {
    // SHA-1 gives 20 bytes; when the key cannot be encoded or decoded the digest stays empty.
    digest.resize(SHA_DIGEST_LENGTH);
    SHA1(bits, static_cast<std::size_t>(len), digest.data());
  }
  X509_PUBKEY_free(pub);
  return digest;
}

Item Key::toItem() const {
  Item item;
  item.itemClass = class_ == KeyClass::Private  ? ItemClass::PrivateKey
                   : class_ == KeyClass::Public ? ItemClass::PublicKey
                                                : ItemClass::SymmetricKey;
  item.data = der();
  item.setUInt32(attr::keyClass, static_cast<std::uint32_t>(class_));
  // A key that is neither RSA nor EC gets no type attribute, though its size is still recorded.
  if (auto type = keyType()) item.setUInt32(attr::keyType, static_cast<std::uint32_t>(*type));
  item.setUInt32(attr::keySizeInBits, static_cast<std::uint32_t>(bitSize()));
  item.attributes[attr::applicationLabel] = publicKeyDigest();
  return item;
}

}  // namespace platform::keychain
