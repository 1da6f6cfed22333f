/*
 * Exercises Keychain against real files under a temporary root, from creation and item calls to
 * damage, deletion and races between processes. Most checks go through a second handle or the raw
 * file bytes, because handles of one path share their unlocked state and a result seen through the
 * first handle alone would not show what reached the disk. The tests therefore lock, drop or
 * reopen handles at chosen points, and that order matters. Two tests fork to put the file lock
 * under real contention.
 */
#include "platform/keychain/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/keychain/testing/CertificateFactory.h"
#include "platform/testing/TempRootTest.h"

namespace platform::keychain {
namespace {

class KeychainTest : public platform::testing::TempRootTest {
 protected:
  // Uses the lowest permitted number of rounds to keep key derivation quick. The setting is static
  // and outlives a test, so it is set anew before each one. No file is made here; a test creates
  // its own at path_.
  void SetUp() override {
    Keychain::setKeyDerivationRounds(1000);
    path_ = tempRoot().path("/Library/Keychains/test.keychain").string();
  }

  // Checks with EXPECT because the ASSERT macros return without a value and do not compile in a
  // function that returns one.
  std::shared_ptr<Keychain> reopen(const std::string& password = "secret") {
    std::shared_ptr<Keychain> k;
    EXPECT_EQ(Keychain::open(path_, &k), errSecSuccess);
    EXPECT_EQ(k->unlock(password), errSecSuccess);
    return k;
  }

  std::string fileBytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Overwrites the file in place, past the keychain's lock and rename, to imitate damage from
  // outside.
  void writeBytes(const std::string& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Leaves the item's class at its default, which the searches below expect to be GenericPassword.
  // Service and account tell such items apart; the secret does not.
  static Item genericItem(const std::string& service, const std::string& account,
                          const std::string& secret) {
    Item item;
    item.setText(attr::service, service);
    item.setText(attr::account, account);
    item.data = toData(secret);
    return item;
  }

  std::string path_;
};

TEST_F(KeychainTest, CreatesOwnerOnlyFileAndRefusesAnExistingPath) {
  std::shared_ptr<Keychain> k;
  ASSERT_EQ(Keychain::create(path_, "secret", &k), errSecSuccess);
  ASSERT_TRUE(k && k->isUnlocked());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::shared_ptr<Keychain> again;
  EXPECT_EQ(Keychain::create(path_, "other", &again), errSecDuplicateKeychain);
  EXPECT_EQ(again, nullptr);
  // The first password still opens it.
  reopen("secret");
}

TEST_F(KeychainTest, FileCannotAskForEndlessKeyDerivation) {
  std::shared_ptr<Keychain> k;
  ASSERT_EQ(Keychain::create(path_, "secret", &k), errSecSuccess);
  std::string bytes = fileBytes();
  // The rounds field (big-endian, after magic and version) names 5,000,000: above the cap, so
  // the file is refused before any derivation.
  const std::uint32_t rounds = 5'000'000;
  // 5,000,000 is 0x004C4B40, so bytes 12 to 15 become 00 4C 4B 40 with shifts of 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<char>(rounds >> (24 - 8 * i));
  writeBytes(bytes);
  std::shared_ptr<Keychain> fresh;
  ASSERT_EQ(Keychain::open(path_, &fresh), errSecSuccess);
  // The password is the right one, so the refusal has to come from the altered rounds field.
  EXPECT_EQ(fresh->unlock("secret"), errSecInvalidKeychain);

  // 4,000,000,000 still fits in 32 unsigned bits, so this tests the upper bound and not a wrapped
  // number.
  Keychain::setKeyDerivationRounds(4'000'000'000u);
  EXPECT_EQ(Keychain::keyDerivationRounds(), 2'000'000u);
  Keychain::setKeyDerivationRounds(1000);
}

TEST_F(KeychainTest, NewFoldersAre0755WhateverTheUmask) {
  const std::string deep = tempRoot().path("/Users/me/Library/Keychains/login.keychain").string();
  // With a umask of 0 nothing is masked off, so a folder or file requested with too wide a mode
  // would show. The result is kept and asserted only after the umask is restored, since a failing
  // ASSERT leaves the test at once and the umask belongs to the whole process.
  const mode_t saved = ::umask(0);
  std::shared_ptr<Keychain> k;
  const Status status = Keychain::create(deep, "secret", &k);
  ::umask(saved);
  ASSERT_EQ(status, errSecSuccess);
  for (const char* folder : {"/Users/me", "/Users/me/Library", "/Users/me/Library/Keychains"}) {
    struct stat st {};
    ASSERT_EQ(::stat(tempRoot().path(folder).c_str(), &st), 0) << folder;
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so none of them may be
    // set either.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(KeychainTest, StaleTemporaryFilesOfAKilledWriterGoAtTheNextWrite) {
  std::shared_ptr<Keychain> k;
  ASSERT_EQ(Keychain::create(path_, "secret", &k), errSecSuccess);
  // The first suffix has six letters and digits, the second seven. Cleaning up by the ".tmp."
  // prefix alone would also delete the second file and fail the test.
  const std::string stale = path_ + ".tmp.Ab12xZ";
  const std::string notOurs = path_ + ".tmp.notours";
  // The unnamed stream is closed at the end of the statement, so the file is complete before
  // addItem runs.
  std::ofstream(stale) << "left by kill -9";
  std::ofstream(notOurs) << "someone else's";
  ASSERT_EQ(k->addItem(genericItem("svc", "acct", "data")), errSecSuccess);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(notOurs));
  EXPECT_EQ(reopen()->findItems({ItemClass::GenericPassword}, nullptr), errSecSuccess);
}

TEST_F(KeychainTest, ItemsOfEveryKindSurviveClosingAndReopening) {
  std::shared_ptr<Keychain> k;
  ASSERT_EQ(Keychain::create(path_, "secret", &k), errSecSuccess);
  auto made = testing::makeCertificate({{"CN", "Round Trip"}}, 77);
  std::shared_ptr<Key> rsa;
  ASSERT_EQ(Key::generate(KeyType::RSA, 2048, &rsa), errSecSuccess);
  // One RSA key is stored as both a private and a public item; the searches below tell the two
  // apart by class.
  Item tagged = rsa->toItem();
  tagged.attributes[attr::applicationTag] = toData("tag");

  ASSERT_EQ(k->addItem(genericItem("svc", "acct", "pa55")), errSecSuccess);
  ASSERT_EQ(k->addItem(made.certificate->toItem()), errSecSuccess);
  ASSERT_EQ(k->addItem(tagged), errSecSuccess);
  ASSERT_EQ(k->addItem(rsa->publicKey()->toItem()), errSecSuccess);
  // Drops the test's only handle, so the searches below go through one opened and unlocked
  // afterwards.
  k.reset();

  auto reopened = reopen();
  std::vector<Item> found;
  ASSERT_EQ(
      reopened->findItems({ItemClass::GenericPassword, {{attr::service, toData("svc")}}}, &found),
      errSecSuccess);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(toString(found[0].data), "pa55");
  EXPECT_EQ(found[0].text(attr::account), "acct");

  // The vector is reused, so a search has to replace its contents: if results were appended, at(0)
  // would still be the password item.
  ASSERT_EQ(reopened->findItems({ItemClass::Certificate}, &found), errSecSuccess);
  auto cert = Certificate::fromItem(found.at(0));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->der(), made.certificate->der());

  ASSERT_EQ(
      reopened->findItems({ItemClass::PrivateKey, {{attr::applicationTag, toData("tag")}}}, &found),
      errSecSuccess);
  auto key = Key::fromItem(found.at(0));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->der(), rsa->der());
  EXPECT_EQ(found[0].uint32(attr::keySizeInBits), 2048u);

  ASSERT_EQ(reopened->findItems({ItemClass::PublicKey}, &found), errSecSuccess);
  EXPECT_EQ(Key::fromItem(found.at(0))->publicKeyDigest(), rsa->publicKeyDigest());
}

TEST_F(KeychainTest, WrongPasswordAndDamagedFilesAreRefusedAndLeftAsTheyWere) {
  std::shared_ptr<Keychain> k;
  ASSERT_EQ(Keychain::create(path_, "secret", &k), errSecSuccess);
  ASSERT_EQ(k->addItem(genericItem("svc", "", "data")), errSecSuccess);
  const std::string good = fileBytes();

  // Unlocked state is shared by path, so without this lock the second handle would start out
  // unlocked and the refusals below could not be seen.
  k->lock();
  std::shared_ptr<Keychain> other;
  ASSERT_EQ(Keychain::open(path_, &other), errSecSuccess);
  EXPECT_EQ(other->unlock("Secret"), errSecAuthFailed);
  EXPECT_FALSE(other->isUnlocked());
  EXPECT_EQ(other->addItem(genericItem("x", "", "y")), errSecInteractionNotAllowed);
  EXPECT_EQ(fileBytes(), good);
  // Unlocks the shared state again, because the damage cases need a handle that already holds the
  // key of the good file.
  ASSERT_EQ(k->unlock("secret"), errSecSuccess);

  struct Damage {
    const char* name;
    std::string bytes;
    Status unlockStatus;
  };
  std::string flippedBody = good;
  // Changes one bit a little before the end, ahead of the authentication tag that closes the file;
  // GCM then rejects the contents although the key is right.
  flippedBody[good.size() - 20] ^= 0x01;
  std::string flippedTag = good;
  flippedTag.back() ^= 0x80;
  std::string flippedSalt = good;
  // Another salt derives another key from the same password, which cannot be told from a wrong
  // password. That is why this case expects errSecAuthFailed while the other damage gives
  // errSecInvalidKeychain.
  flippedSalt[20] ^= 0x01;
  const Damage cases[] = {
      {"truncated", good.substr(0, good.size() - 1), errSecInvalidKeychain},
      {"only a header", good.substr(0, 40), errSecInvalidKeychain},
      {"empty", "", errSecInvalidKeychain},
      {"ciphertext", flippedBody, errSecInvalidKeychain},
      {"tag", flippedTag, errSecInvalidKeychain},
      {"salt", flippedSalt, errSecAuthFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(c.bytes);
    std::shared_ptr<Keychain> fresh;
    ASSERT_EQ(Keychain::open(path_, &fresh), errSecSuccess);
    EXPECT_EQ(fresh->unlock("secret"), c.unlockStatus);
    // The handle unlocked before the damage refuses to read or write it, and writes nothing.
    EXPECT_NE(k->findItems({ItemClass::GenericPassword}, nullptr), errSecSuccess);
    EXPECT_NE(k->addItem(genericItem("new", "", "z")), errSecSuccess);
    // Compares with the damaged bytes, not the good ones: a failed add must not repair, empty or
    // rewrite the file.
    EXPECT_EQ(fileBytes(), c.bytes);
  }
  writeBytes(good);
  EXPECT_EQ(reopen()->findItems({ItemClass::GenericPassword}, nullptr), errSecSuccess);
}

TEST_F(KeychainTest, DuplicatesAreToldByTheIdentifyingAttributesOfEachClass) {
  std::shared_ptr<Keychain> k;
  ASSERT_EQ(Keychain::create(path_, "secret", &k), errSecSuccess);
  EXPECT_EQ(k->addItem(genericItem("svc", "a", "1")), errSecSuccess);
  // Only the secret differs from the first item, and that does not make it a new one; the other
  // account in the next line does.
  EXPECT_EQ(k->addItem(genericItem("svc", "a", "2")), errSecDuplicateItem);
  EXPECT_EQ(k->addItem(genericItem("svc", "b", "3")), errSecSuccess);

  auto cert = testing::makeCertificate({{"CN", "dup"}}, 5).certificate;
  EXPECT_EQ(k->addItem(cert->toItem()), errSecSuccess);
  EXPECT_EQ(k->addItem(cert->toItem()), errSecDuplicateItem);

  std::shared_ptr<Key> key;
  ASSERT_EQ(Key::generate(KeyType::ECSECPrimeRandom, 256, &key), errSecSuccess);
  Item untagged = key->toItem();
  EXPECT_EQ(k->addItem(untagged), errSecSuccess);
  // Private keys without an application tag may be stored twice. Once tagged, the key counts as
  // different from the untagged copies, but a second one with that tag is refused.
  EXPECT_EQ(k->addItem(untagged), errSecSuccess);
  Item tagged = untagged;
  tagged.attributes[attr::applicationTag] = toData("t");
  EXPECT_EQ(k->addItem(tagged), errSecSuccess);
  EXPECT_EQ(k->addItem(tagged), errSecDuplicateItem);

  std::vector<Item> found;
  ASSERT_EQ(k->findItems({ItemClass::PrivateKey}, &found), errSecSuccess);
  EXPECT_EQ(found.size(), 3u);
  // The last query field caps the result, here at two of the three stored keys.
  ASSERT_EQ(k->findItems({ItemClass::PrivateKey, {}, nullptr, 2}, &found), errSecSuccess);
  EXPECT_EQ(found.size(), 2u);
}

TEST_F(KeychainTest, UpdatesDeletesAndLocking) {
  std::shared_ptr<Keychain> k;
  ASSERT_EQ(Keychain::create(path_, "secret", &k), errSecSuccess);
  Item stored, other;
  ASSERT_EQ(k->addItem(genericItem("svc", "a", "1"), &stored), errSecSuccess);
  ASSERT_EQ(k->addItem(genericItem("svc", "b", "2"), &other), errSecSuccess);
  EXPECT_NE(stored.id, other.id);

  // Attributes are merged, not replaced: the label is new, the account "a" must survive, and the
  // data changes because it was given.
  ASSERT_EQ(k->updateItem(stored.id, {{attr::label, toData("L")}}, toData("new")), errSecSuccess);
  Item read;
  ASSERT_EQ(reopen()->findItem(stored.id, &read), errSecSuccess);
  EXPECT_EQ(read.text(attr::label), "L");
  EXPECT_EQ(read.text(attr::account), "a");
  EXPECT_EQ(toString(read.data), "new");
  // This would turn ("svc", "a") into ("svc", "b"), the identity of the other item, so an update
  // has to pass the same duplicate check as an add.
  EXPECT_EQ(k->updateItem(stored.id, {{attr::account, toData("b")}}, std::nullopt),
            errSecDuplicateItem);

  EXPECT_EQ(k->deleteItem(stored.id), errSecSuccess);
  EXPECT_EQ(k->deleteItem(stored.id), errSecItemNotFound);
  EXPECT_EQ(k->findItem(stored.id, nullptr), errSecItemNotFound);
  // An unknown id is an error even when the update asks for no change.
  EXPECT_EQ(k->updateItem(stored.id, {}, std::nullopt), errSecItemNotFound);

  k->lock();
  EXPECT_EQ(k->findItem(other.id, nullptr), errSecInteractionNotAllowed);
  EXPECT_EQ(k->unlock("secret"), errSecSuccess);
  // Ids stay valid across locking and unlocking.
  EXPECT_EQ(k->findItem(other.id, nullptr), errSecSuccess);
}

TEST_F(KeychainTest, DeletedFileIsGoneForEveryHandleAndCanBeMadeAgain) {
  std::shared_ptr<Keychain> k;
  ASSERT_EQ(Keychain::create(path_, "secret", &k), errSecSuccess);
  auto second = reopen();
  EXPECT_EQ(k->deleteKeychain(), errSecSuccess);
  EXPECT_FALSE(k->exists());
  EXPECT_FALSE(k->isUnlocked());
  EXPECT_EQ(k->deleteKeychain(), errSecNoSuchKeychain);
  // The delete also locked the shared state, yet the missing file is what gets reported, ahead of
  // errSecInteractionNotAllowed.
  EXPECT_EQ(second->findItems({ItemClass::GenericPassword}, nullptr), errSecNoSuchKeychain);
  EXPECT_EQ(second->unlock("secret"), errSecNoSuchKeychain);

  std::shared_ptr<Keychain> made;
  ASSERT_EQ(Keychain::create(path_, "secret", &made), errSecSuccess);
  // Creating the file unlocks the state shared by the path, so the older handle can search the
  // new, empty keychain without an unlock of its own. A locked handle would answer
  // errSecInteractionNotAllowed instead.
  EXPECT_EQ(second->findItems({ItemClass::GenericPassword}, nullptr), errSecItemNotFound);
}

TEST_F(KeychainTest, HandlesOfOnePathShareTheUnlockedState) {
  std::shared_ptr<Keychain> k;
  ASSERT_EQ(Keychain::create(path_, "secret", &k), errSecSuccess);
  std::shared_ptr<Keychain> other;
  ASSERT_EQ(Keychain::open(path_, &other), errSecSuccess);
  EXPECT_TRUE(other->isUnlocked());
  other->lock();
  EXPECT_FALSE(k->isUnlocked());
  EXPECT_EQ(k->findItems({ItemClass::GenericPassword}, nullptr), errSecInteractionNotAllowed);

  // A file made anew under the same name behind the process's back has a key of its own.
  ASSERT_EQ(other->unlock("secret"), errSecSuccess);
  // The replacement is created under another path and then renamed into place. Created at path_
  // directly, it would have put its own key into the shared state and the mismatch would never
  // arise.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  std::shared_ptr<Keychain> elsewhere;
  const std::string moved = path_ + ".new";
  ASSERT_EQ(Keychain::create(moved, "secret", &elsewhere), errSecSuccess);
  ASSERT_EQ(::rename(moved.c_str(), path_.c_str()), 0);
  // The password is the same, but the new file has its own salt, so the key still held for the
  // path does not fit it.
  EXPECT_EQ(k->findItems({ItemClass::GenericPassword}, nullptr), errSecAuthFailed);
}

TEST_F(KeychainTest, DomainDefaultsComeFromTheirFixedPlaces) {
  std::shared_ptr<Keychain> k;
  EXPECT_EQ(Keychain::copyDomainDefault(Keychain::Domain::System, &k), errSecNoSuchKeychain);
  EXPECT_EQ(k, nullptr);
  const std::string systemPath = tempRoot().path("/Library/Keychains/System.keychain").string();
  EXPECT_EQ(Keychain::domainDefaultPath(Keychain::Domain::System), systemPath);
  {
    std::shared_ptr<Keychain> made;
    ASSERT_EQ(Keychain::create(systemPath, "system key", &made), errSecSuccess);
    // Without this the shared state could still be unlocked, and the next check could not show
    // that a missing key file leaves the keychain locked.
    made->lock();
  }
  ASSERT_EQ(Keychain::copyDomainDefault(Keychain::Domain::System, &k), errSecSuccess);
  EXPECT_FALSE(k->isUnlocked());
  // The file ends in a newline that is not part of the password "system key", so the unlock
  // succeeds only if it is stripped.
  tempRoot().writeFile("/var/db/SystemKey", "system key\n", 0600);
  ASSERT_EQ(Keychain::copyDomainDefault(Keychain::Domain::System, &k), errSecSuccess);
  EXPECT_TRUE(k->isUnlocked());
}

// Two processes that create one keychain at the same moment: one makes it, the other is told it
// exists (neither may clear the other's file while it is being written).
TEST_F(KeychainTest, TwoProcessesCreatingAtOnceOneWinsTheOtherIsToldItExists) {
  // The outcome depends on timing, so the race is repeated, each round on a path not used before.
  for (int round = 0; round < 60; ++round) {
    const std::string path =
        tempRoot().path("/Library/Keychains/race").string() + std::to_string(round) + ".keychain";
    // The child blocks on this pipe until the parent writes a byte, which brings the two create
    // calls close together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte;
      ::close(go[1]);
      // The child has closed its own write end, so if the parent goes away the read returns 0 and
      // the child exits with 2 instead of waiting forever.
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      std::shared_ptr<Keychain> k;
      // The result travels as the exit code: 0 for created, 1 for already there, 3 for anything
      // else. The child leaves through _exit so that it runs neither the remaining tests nor the
      // parent's cleanup.
      const Status s = Keychain::create(path, "child", &k);
      ::_exit(s == errSecSuccess ? 0 : s == errSecDuplicateKeychain ? 1 : 3);
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    std::shared_ptr<Keychain> k;
    const Status mine = Keychain::create(path, "parent", &k);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int theirs = WEXITSTATUS(status);
    SCOPED_TRACE("round " + std::to_string(round));
    // Exactly one side may win; two successes or two refusals both fail the round.
    ASSERT_TRUE((mine == errSecSuccess && theirs == 1) ||
                (mine == errSecDuplicateKeychain && theirs == 0))
        << "parent " << mine << ", child's exit " << theirs;
    std::shared_ptr<Keychain> opened;
    ASSERT_EQ(Keychain::open(path, &opened), errSecSuccess);
    // The winner's password must open the file, which shows that the loser neither replaced nor
    // damaged it.
    EXPECT_EQ(opened->unlock(mine == errSecSuccess ? "parent" : "child"), errSecSuccess);
  }
}

TEST_F(KeychainTest, TwoProcessesAddingAtOnceLoseNothing) {
  std::shared_ptr<Keychain> k;
  ASSERT_EQ(Keychain::create(path_, "secret", &k), errSecSuccess);
  constexpr int kEach = 25;
  // Forks after the keychain is created, so both processes start with the unlocked state and
  // neither needs the password.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const std::string who = child == 0 ? "child" : "parent";
  bool ok = true;
  for (int i = 0; i < kEach; ++i) {
    // Names such as "child0" and "parent0" never collide, so a refused add is a real failure.
    // After the first one the && skips the remaining adds.
    ok = ok && k->addItem(genericItem(who + std::to_string(i), "", "x")) == errSecSuccess;
  }
  if (child == 0) ::_exit(ok ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ok);
  std::vector<Item> found;
  ASSERT_EQ(reopen()->findItems({ItemClass::GenericPassword}, &found), errSecSuccess);
  // 25 adds from each side must give 50 items. A process that rewrote the file from its own older
  // copy would erase the other's additions and lower the count.
  EXPECT_EQ(found.size(), 2u * kEach);
}

}  // namespace
}  // namespace platform::keychain
