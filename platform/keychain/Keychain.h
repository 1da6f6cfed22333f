#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/Item.h"
#include "platform/keychain/Status.h"

namespace platform::keychain {

// One keychain file: its items encrypted with AES-256-GCM under a key derived from the
// keychain's password (PBKDF2-HMAC-SHA256 with a salt of its own). Every change rewrites the
// file atomically (temporary file, fsync, rename) under an advisory lock on "<path>.lock", so
// several processes may use one file. A wrong password or a damaged file is reported and the
// file is left as it was.
//
// The object is a handle like the platform's keychain reference: it may be opened before the
// file exists, it is locked until `unlock` succeeds, and item calls on a locked handle answer
// errSecInteractionNotAllowed. All handles of one path in a process share the unlocked state, as
// the platform's keychain references do: unlocking or locking one unlocks or locks them all.
// Thread-safe.
class Keychain {
 public:
  // Makes a new file (mode 0600, missing parent folders 0755) and answers it unlocked;
  // errSecDuplicateKeychain and no keychain when the path exists already.
  static Status create(const std::string& path, const std::string& password,
                       std::shared_ptr<Keychain>* out);
  // A handle of the path (locked unless another handle of it is unlocked); the file is read
  // only by `unlock` and item calls.
  static Status open(const std::string& path, std::shared_ptr<Keychain>* out);

  enum class Domain { User, System };
  // The default keychain of a domain: the user's "~/Library/Keychains/login.keychain" or
  // "/Library/Keychains/System.keychain", under the root prefix. errSecNoSuchKeychain when the
  // file is missing. The system keychain is unlocked with the password kept in the root-only
  // file "/var/db/SystemKey" when that file is there; the user's stays as it is until unlocked.
  static Status copyDomainDefault(Domain domain, std::shared_ptr<Keychain>* out);
  static std::string domainDefaultPath(Domain domain);

  // Rounds of key derivation for files created from now on (recorded in each file), kept between
  // 1,000 and 2,000,000; a file that records more than the upper bound is refused unread.
  static void setKeyDerivationRounds(std::uint32_t rounds);
  static std::uint32_t keyDerivationRounds();

  ~Keychain();
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  const std::string& path() const { return path_; }
  bool exists() const;

  // errSecNoSuchKeychain without a file, errSecAuthFailed for a wrong password,
  // errSecInvalidKeychain for a truncated or altered file.
  Status unlock(const std::string& password);
  void lock();
  bool isUnlocked() const;
  // Removes the file; the handle stays, locked.
  Status deleteKeychain();

  // Adds a copy of the item; errSecDuplicateItem when an item of the same class has the same
  // identifying attributes (see docs/keychain.md). `stored` receives the item with its id.
  Status addItem(const Item& item, Item* stored = nullptr);
  // Matching items in the order they were added; errSecItemNotFound when there is none.
  Status findItems(const Query& query, std::vector<Item>* out) const;
  Status findItem(ItemId id, Item* out) const;
  // Replaces the given attributes (others stay) and, when given, the data.
  Status updateItem(ItemId id, const Attributes& attributes, const std::optional<Data>& data);
  Status deleteItem(ItemId id);

 private:
  struct Contents;
  struct State;
  explicit Keychain(std::string path);
  Status readContents(Contents* out) const;
  Status writeContents(const Contents& contents) const;
  template <class Change>
  Status change(Change&& change);

  const std::string path_;
  const std::shared_ptr<State> state_;
};

}  // namespace platform::keychain
