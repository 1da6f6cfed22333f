/*
 * Pairs a certificate with its private key by searching an unlocked keychain for the private key
 * item whose application label equals the digest of the certificate's public key.
 */
#include "platform/keychain/Identity.h"

namespace platform::keychain {

Status Identity::createWithCertificate(const Keychain& keychain,
                                       const std::shared_ptr<Certificate>& certificate,
                                       std::shared_ptr<Identity>* out) {
  if (out) out->reset();
  if (!certificate) return errSecParam;
  auto publicKey = certificate->publicKey();
  if (!publicKey) return errSecDecode;
  std::vector<Item> found;
  Status s = keychain.findItems(
      {ItemClass::PrivateKey, {{attr::applicationLabel, publicKey->publicKeyDigest()}}, nullptr, 1},
      &found);
  if (s != errSecSuccess) return s;
  // A successful findItems has at least one result, so front() is valid.
  auto key = Key::fromItem(found.front());
  if (!key) return errSecDecode;
  if (out) *out = std::make_shared<Identity>(Identity{certificate, key});
  return errSecSuccess;
}

}  // namespace platform::keychain
