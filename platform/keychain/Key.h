#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/keychain/Item.h"
#include "platform/keychain/Status.h"

namespace platform::keychain {

enum class KeyClass : std::uint32_t { Public = 0, Private = 1, Symmetric = 2 };
enum class KeyType : std::uint32_t { RSA = 42, ECSECPrimeRandom = 73 };

// An asymmetric key (OpenSSL EVP_PKEY); when it was read from or stored in a keychain it also
// carries the item's id there.
class Key {
 public:
  // RSA of 1024 to 8192 bits; elliptic curves of 256, 384 or 521 bits (P-256, P-384, P-521).
  // errSecUnsupportedKeySize for anything else.
  static Status generate(KeyType type, int bits, std::shared_ptr<Key>* privateKey);
  // A private key from PKCS#8 or a public key from SubjectPublicKeyInfo DER; nullptr otherwise.
  static std::shared_ptr<Key> fromDER(KeyClass keyClass, const Data& der);
  static std::shared_ptr<Key> fromItem(const Item& item);
  static std::shared_ptr<Key> fromEVP(KeyClass keyClass, EVP_PKEY* pkey);  // takes a reference

  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  KeyClass keyClass() const { return class_; }
  std::optional<KeyType> keyType() const;
  int bitSize() const;
  EVP_PKEY* evp() const { return pkey_; }

  std::shared_ptr<Key> publicKey() const;
  // PKCS#8 for a private key, SubjectPublicKeyInfo for a public key.
  Data der() const;
  // "-----BEGIN PUBLIC KEY-----" armour of the public half.
  std::string publicKeyPEM() const;
  // SHA-1 of the public key's own encoding (RSA: PKCS#1 RSAPublicKey; EC: the point): the value
  // that pairs a private key with the certificates of its public key.
  Data publicKeyDigest() const;

  // An item of the key's class with its data and type, size and digest attributes.
  Item toItem() const;

  std::optional<ItemId> itemId() const { return itemId_; }
  void setItemId(std::optional<ItemId> id) { itemId_ = id; }

 private:
  Key(KeyClass keyClass, EVP_PKEY* pkey) : class_(keyClass), pkey_(pkey) {}
  KeyClass class_;
  EVP_PKEY* pkey_;
  std::optional<ItemId> itemId_;
};

}  // namespace platform::keychain
