#pragma once

#include <memory>

#include "platform/keychain/Certificate.h"
#include "platform/keychain/Key.h"
#include "platform/keychain/Keychain.h"

namespace platform::keychain {

// A certificate together with the private key of its public key.
struct Identity {
  std::shared_ptr<Certificate> certificate;
  std::shared_ptr<Key> privateKey;

  // The private key is the one in `keychain` whose application label is the digest of the
  // certificate's public key. errSecItemNotFound when the keychain has none.
  static Status createWithCertificate(const Keychain& keychain,
                                      const std::shared_ptr<Certificate>& certificate,
                                      std::shared_ptr<Identity>* out);
};

// An item of a keychain by reference, like the platform's keychain item reference.
struct ItemRef {
  std::shared_ptr<Keychain> keychain;
  ItemId id = 0;

  Status read(Item* out) const { return keychain ? keychain->findItem(id, out) : errSecParam; }
};

}  // namespace platform::keychain
