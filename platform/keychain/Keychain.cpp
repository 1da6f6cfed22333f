/*
 * Keeps items in one encrypted file per keychain, under a key derived from a password. create or
 * unlock puts that key in a state shared by the process's handles for the path. Searches decrypt
 * the whole file under a shared file lock; changes read, edit and rewrite it under an exclusive
 * one, and no decrypted items are kept between calls. The file lock orders access to the file,
 * also between processes, while the state mutex guards only the key in memory and is not held
 * during file work.
 */
#include "platform/keychain/Keychain.h"

#include "platform/foundation/FileIO.h"
#include "platform/keychain/FileLock.h"
#include "platform/sys/Accounts.h"
#include "platform/sys/Paths.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace platform::keychain {

namespace {

// File layout, all integers big-endian:
//   magic "OVNKCHN1" | version u32 | rounds u32 | salt[16] | verifier[32] | nonce[12]
//   | ciphertext | tag[16]
// The header (everything before the ciphertext) is authenticated as additional data, so no
// field of it can be changed unnoticed.
constexpr char kMagic[8] = {'O', 'V', 'N', 'K', 'C', 'H', 'N', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kVerifierSize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 8 + 4 + 4 + 16 + 32 + 12 = 76 bytes. The nonce comes last, at offset 64, and encrypt and decrypt
// find it by counting back from the header's end.
constexpr std::size_t kHeaderSize = 8 + 4 + 4 + kSaltSize + kVerifierSize + kNonceSize;
// 64 MiB, the limit readFile sets when it loads a file.
constexpr std::size_t kMaxFileSize = 64u << 20;
// Lower bound both for the setting and for files being read, so a header that asks for fewer
// rounds is refused.
constexpr std::uint32_t kMinRounds = 1000;
// The rounds are read before anything in the file is authenticated, so a file may not ask for
// more than this (about ten times the default): a planted file cannot make an unlock take
// minutes.
constexpr std::uint32_t kMaxRounds = 2'000'000;

// Used for keychains created from now on; an existing file keeps the count in its own header.
// Atomic, since one thread may set it while another creates a keychain.
std::atomic<std::uint32_t> gRounds{210000};

void putU32(Data& out, std::uint32_t v) {
  Data bytes = uint32Data(v);
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void putU64(Data& out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v >> 32));
  putU32(out, static_cast<std::uint32_t>(v));
}
// Length first, then the bytes: "labl" is written as 00 00 00 04 6C 61 62 6C. Reader::bytes is the
// counterpart.
void putBytes(Data& out, const Data& bytes) {
  putU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads the same encoding back, returning false when too few bytes are left. pos_ never passes the
// size, so the subtraction in the checks cannot wrap, and an unchecked length from the file is
// never added to pos_. Only a reference is kept, so the data must outlive the reader.
class Reader {
 public:
  explicit Reader(const Data& d) : d_(d) {}
  bool u32(std::uint32_t* v) {
    if (d_.size() - pos_ < 4) return false;
    *v = (std::uint32_t{d_[pos_]} << 24) | (std::uint32_t{d_[pos_ + 1]} << 16) |
         (std::uint32_t{d_[pos_ + 2]} << 8) | d_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t* v) {
    std::uint32_t hi = 0, lo = 0;
    if (!u32(&hi) || !u32(&lo)) return false;
    *v = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  bool bytes(Data* out) {
    std::uint32_t n = 0;
    if (!u32(&n) || d_.size() - pos_ < n) return false;
    out->assign(d_.begin() + static_cast<std::ptrdiff_t>(pos_),
                d_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  bool atEnd() const { return pos_ == d_.size(); }

 private:
  const Data& d_;
  std::size_t pos_ = 0;
};

using foundation::writeAll;

std::string parentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

using foundation::syncFolder;

// Makes the missing folders of `folder`, each with mode 0755 whatever the umask.
bool makeFolders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  // Parents are made first. The comparison with the folder itself ends the recursion at the root,
  // which is its own parent.
  if (folder.has_parent_path() && folder.parent_path() != folder &&
      !makeFolders(folder.parent_path()))
    return false;
  // Another process may make the folder between the test above and this call, so a name that
  // already exists is no failure.
  if (::mkdir(folder.c_str(), 0755) != 0) return errno == EEXIST;
  // The umask cuts the mode given to mkdir: 0755 under umask 077 becomes 0700. chmod is not
  // subject to it.
  return ::chmod(folder.c_str(), 0755) == 0;
}

// Writes the keychain file through the one atomic write (mode 0600); `create` refuses an existing
// name. Temporary files that a killed writer left beside it go first.
Status writeFile(const std::string& path, const Data& data, bool create) {
  // The caller must hold the exclusive file lock, or this could remove the temporary file of a
  // writer still at work.
  foundation::removeStaleTemporaryFiles(path);
  foundation::Error error("", 0);
  if (foundation::writeFileAtomically(
          path, [&data](int fd) { return writeAll(fd, data); },
          foundation::AtomicWriteOptions{0600, create}, &error))
    return errSecSuccess;
  return error.code() == foundation::NSFileWriteFileExistsError ? errSecDuplicateKeychain
                                                                : errSecIO;
}

Status readFile(const std::string& path, Data* out) {
  foundation::Error error("", 0);
  auto data =
      foundation::readDataFromFile(path, foundation::ReadLimits{kMaxFileSize, false}, &error);
  if (!data) {
    switch (foundation::posixErrorNumber(error)) {
      case ENOENT:
        return errSecNoSuchKeychain;
      case EINVAL:  // not a regular file
      case EFBIG:
        return errSecInvalidKeychain;
      default:
        return errSecIO;
    }
  }
  *out = std::move(*data);
  return errSecSuccess;
}

// Values taken from the clear header. They are authenticated only once decrypt has checked the
// tag, yet rounds and salt are needed before that to derive the key.
struct Header {
  std::uint32_t rounds = 0;
  std::array<std::uint8_t, kSaltSize> salt{};
  std::array<std::uint8_t, kVerifierSize> verifier{};
};

bool parseHeader(const Data& file, Header* header) {
  // The shortest acceptable file is header plus tag, 76 + 16 = 92 bytes. decrypt subtracts both
  // sizes without a check of its own, so this test must come first.
  if (file.size() < kHeaderSize + kTagSize || std::memcmp(file.data(), kMagic, 8) != 0)
    return false;
  Reader r(file);
  std::uint32_t magic1 = 0, magic2 = 0, version = 0;
  // The magic is already compared; these two reads only move the reader on to the version at
  // offset 8.
  r.u32(&magic1);
  r.u32(&magic2);
  if (!r.u32(&version) || version != kVersion || !r.u32(&header->rounds) ||
      header->rounds < kMinRounds || header->rounds > kMaxRounds) {
    return false;
  }
  // The salt starts at 8 + 4 + 4 = 16 and the verifier 16 bytes later, at 32.
  std::memcpy(header->salt.data(), file.data() + 16, kSaltSize);
  std::memcpy(header->verifier.data(), file.data() + 16 + kSaltSize, kVerifierSize);
  return true;
}

// 64 bytes from the password: the first half is the AES key, the hash of the second half is
// the verifier that tells a wrong password from a damaged file.
bool deriveKeys(const std::string& password, const std::array<std::uint8_t, kSaltSize>& salt,
                std::uint32_t rounds, std::array<std::uint8_t, 32>* key,
                std::array<std::uint8_t, kVerifierSize>* verifier) {
  std::array<std::uint8_t, 64> derived{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(rounds), EVP_sha256(),
                        static_cast<int>(derived.size()), derived.data()) != 1) {
    return false;
  }
  // PBKDF2 with SHA-256 works in 32-byte blocks, so the key is block one and the verifier is
  // hashed from block two. The verifier stands in the clear header and so must not be made of key
  // bytes.
  std::memcpy(key->data(), derived.data(), 32);
  SHA256(derived.data() + 32, 32, verifier->data());
  OPENSSL_cleanse(derived.data(), derived.size());
  return true;
}

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Builds header, ciphertext and tag in one buffer. Passing the header with a null output makes it
// additional data, covered by the tag but not encrypted. The key stays the same from write to
// write and GCM must not meet one nonce twice under a key, so each call needs a new header from
// Contents::header.
bool encrypt(const std::array<std::uint8_t, 32>& key, const Data& header, const Data& plain,
             Data* file) {
  CipherContext c;
  const std::uint8_t* nonce = header.data() + kHeaderSize - kNonceSize;
  int len = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, header.data(), static_cast<int>(header.size())) !=
          1) {
    return false;
  }
  *file = header;
  // GCM does not pad, so the ciphertext is as long as the plain text: 100 bytes of contents make a
  // file of 76 + 100 + 16 = 192.
  file->resize(header.size() + plain.size() + kTagSize);
  std::uint8_t* outp = file->data() + header.size();
  if (!plain.empty() &&
      EVP_EncryptUpdate(c.ctx, outp, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
    return false;
  }
  // The tag exists only after the final call, so it is fetched last.
  if (EVP_EncryptFinal_ex(c.ctx, outp + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, outp + plain.size()) != 1) {
    return false;
  }
  return true;
}

// Needs a file that has passed parseHeader. The plain text is written out before the tag is
// checked, so *plain must not be used unless this returns true.
bool decrypt(const std::array<std::uint8_t, 32>& key, const Data& file, Data* plain) {
  CipherContext c;
  const std::uint8_t* nonce = file.data() + kHeaderSize - kNonceSize;
  const std::size_t n = file.size() - kHeaderSize - kTagSize;
  Data tag(file.end() - kTagSize, file.end());
  int len = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, file.data(), static_cast<int>(kHeaderSize)) != 1) {
    return false;
  }
  plain->resize(n);
  if (n > 0 && EVP_DecryptUpdate(c.ctx, plain->data(), &len, file.data() + kHeaderSize,
                                 static_cast<int>(n)) != 1) {
    return false;
  }
  // The stored tag has to be set before the final call, which compares it and fails if the key,
  // the header or the ciphertext differs.
  return EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, plain->data() + n, &len) == 1;
}

// Items whose identifying attributes are equal cannot both be in one keychain.
std::optional<std::vector<std::string>> identifyingAttributes(const Item& item) {
  switch (item.itemClass) {
    case ItemClass::GenericPassword:
      return std::vector<std::string>{attr::service, attr::account};
    case ItemClass::Certificate:
      return std::vector<std::string>{attr::issuer, attr::serialNumber};
    case ItemClass::PublicKey:
    case ItemClass::PrivateKey:
    case ItemClass::SymmetricKey: {
      // Keys are told apart by their application tag; untagged keys may repeat (two key pairs
      // generated under one label are both kept).
      auto tag = item.attribute(attr::applicationTag);
      if (!tag || tag->empty()) return std::nullopt;
      return std::vector<std::string>{attr::applicationTag};
    }
  }
  // Reached for class numbers outside the enum, which parse accepts from a file. Such items have
  // no identity and never count as duplicates.
  return std::nullopt;
}

// A missing attribute compares as an empty one, so two passwords with the same service and no
// account are the same item. The order of the arguments does not matter: a tagged key and an
// untagged one differ either way.
bool sameIdentity(const Item& a, const Item& b) {
  if (a.itemClass != b.itemClass) return false;
  auto keys = identifyingAttributes(a);
  if (!keys) return false;
  for (const auto& k : *keys) {
    if (a.attribute(k).value_or(Data{}) != b.attribute(k).value_or(Data{})) return false;
  }
  return true;
}

}  // namespace

// The decrypted body of a file together with the header values a rewrite must carry over. Rounds,
// salt and verifier have to go back unchanged, or the password would no longer lead to the key the
// body is encrypted with.
struct Keychain::Contents {
  std::uint64_t nextId = 1;
  std::vector<Item> items;
  std::uint32_t rounds = 0;
  std::array<std::uint8_t, kSaltSize> salt{};
  std::array<std::uint8_t, kVerifierSize> verifier{};

  // The file's clear header: magic, version, rounds, salt, verifier and a fresh random nonce;
  // false when no random bytes could be had.
  bool header(Data* out) const {
    Data h(kMagic, kMagic + 8);
    putU32(h, kVersion);
    putU32(h, rounds);
    h.insert(h.end(), salt.begin(), salt.end());
    h.insert(h.end(), verifier.begin(), verifier.end());
    // The fields so far take 64 bytes; this adds 12 for the nonce, filled in next.
    h.resize(kHeaderSize);
    if (RAND_bytes(h.data() + kHeaderSize - kNonceSize, kNonceSize) != 1) return false;
    *out = std::move(h);
    return true;
  }

  // Writes nextId and the item count, then for each item its id, class, attribute count, tag and
  // value pairs, and data. Ids are 64 bits wide, counts and classes 32, and tags, values and data
  // carry a length. parse reads in the same order, so a change to one needs the same change in the
  // other and alters the file format.
  Data serialize() const {
    Data out;
    putU64(out, nextId);
    putU32(out, static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) {
      putU64(out, item.id);
      putU32(out, static_cast<std::uint32_t>(item.itemClass));
      putU32(out, static_cast<std::uint32_t>(item.attributes.size()));
      for (const auto& [tag, value] : item.attributes) {
        putBytes(out, toData(tag));
        putBytes(out, value);
      }
      putBytes(out, item.data);
    }
    return out;
  }

  bool parse(const Data& plain) {
    Reader r(plain);
    std::uint32_t count = 0;
    if (!r.u64(&nextId) || !r.u32(&count)) return false;
    items.clear();
    // No memory is reserved from the counts. Each round has to read real bytes, so a count that is
    // too large ends in a failed read when the data runs out.
    for (std::uint32_t i = 0; i < count; ++i) {
      Item item;
      std::uint32_t cls = 0, attrs = 0;
      if (!r.u64(&item.id) || !r.u32(&cls) || !r.u32(&attrs)) return false;
      item.itemClass = static_cast<ItemClass>(cls);
      for (std::uint32_t a = 0; a < attrs; ++a) {
        Data tag, value;
        if (!r.bytes(&tag) || !r.bytes(&value)) return false;
        item.attributes[toString(tag)] = std::move(value);
      }
      if (!r.bytes(&item.data)) return false;
      items.push_back(std::move(item));
    }
    // Leftover bytes mean that the body is not what serialize writes, so they fail the parse.
    return r.atEnd();
  }
};

// The unlocked state of one path, shared by every handle of it in the process.
struct Keychain::State {
  // Guards the three fields below as a group, so that nobody sees the key of one unlock with the
  // salt of another.
  std::mutex mutex;
  bool unlocked = false;
  // The salt the key was derived with; readContents compares it with the one in the file.
  std::array<std::uint8_t, kSaltSize> salt{};
  std::array<std::uint8_t, 32> key{};

  ~State() { OPENSSL_cleanse(key.data(), key.size()); }

  // The registry holds weak pointers, so a state and its key live only as long as somebody holds
  // the state. A handle opened after the last one is gone starts locked.
  static std::shared_ptr<State> forPath(const std::string& path) {
    static std::mutex registryMutex;
    // Allocated once and never freed, so it can still be used while static objects are being
    // destroyed at exit.
    static std::map<std::string, std::weak_ptr<State>>& registry =
        *new std::map<std::string, std::weak_ptr<State>>();
    std::lock_guard guard(registryMutex);
    std::error_code ec;
    // Spellings such as /x/./k and /x/k lead to one state. weakly_canonical also accepts a file
    // that does not exist yet, which create needs.
    std::string key = std::filesystem::weakly_canonical(path, ec).string();
    if (ec || key.empty()) key = path;
    auto& slot = registry[key];
    auto state = slot.lock();
    if (!state) {
      state = std::make_shared<State>();
      slot = state;
    }
    // Forget paths whose handles are all gone.
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    return state;
  }
};

Keychain::Keychain(std::string path) : path_(std::move(path)), state_(State::forPath(path_)) {}

Keychain::~Keychain() = default;

void Keychain::setKeyDerivationRounds(std::uint32_t rounds) {
  // Stays within the range parseHeader accepts, so 500 becomes 1000. A keychain created with a
  // count outside that range could not be opened again.
  gRounds = std::clamp(rounds, kMinRounds, kMaxRounds);
}

std::uint32_t Keychain::keyDerivationRounds() { return gRounds; }

Status Keychain::create(const std::string& path, const std::string& password,
                        std::shared_ptr<Keychain>* out) {
  if (out) out->reset();
  if (path.empty()) return errSecParam;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link is taken as an existing name too.
  // This early test spares the key derivation; the one that decides between two creators comes
  // with the write.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return errSecDuplicateKeychain;
  const std::string folder = parentOf(path);
  if (!folder.empty() && !makeFolders(folder)) return errSecIO;
  Contents contents;
  std::array<std::uint8_t, 32> key{};
  contents.rounds = gRounds;
  if (RAND_bytes(contents.salt.data(), kSaltSize) != 1 ||
      !deriveKeys(password, contents.salt, contents.rounds, &key, &contents.verifier)) {
    return errSecAllocate;
  }
  Data file;
  Data header;
  if (!contents.header(&header) || !encrypt(key, header, contents.serialize(), &file)) {
    OPENSSL_cleanse(key.data(), key.size());
    return errSecAllocate;
  }
  // Refuses an existing name, so two creators cannot both win; under the file's lock, as every
  // write is, so that neither clears the other's temporary file as a killed writer's.
  Status written = errSecIO;
  {
    FileLock lock(path, true);
    if (lock.ok()) written = writeFile(path, file, true);
  }
  if (written != errSecSuccess) {
    OPENSSL_cleanse(key.data(), key.size());
    return written;
  }
  std::shared_ptr<Keychain> keychain(new Keychain(path));
  {
    // Older handles of this path may share the state, for example after the previous file was
    // deleted. Setting the key here unlocks them for the new file as well.
    std::lock_guard guard(keychain->state_->mutex);
    keychain->state_->key = key;
    keychain->state_->salt = contents.salt;
    keychain->state_->unlocked = true;
  }
  OPENSSL_cleanse(key.data(), key.size());
  if (out) *out = std::move(keychain);
  return errSecSuccess;
}

Status Keychain::open(const std::string& path, std::shared_ptr<Keychain>* out) {
  if (out) out->reset();
  if (path.empty()) return errSecParam;
  // The file is not looked at here. If it is missing, unlock and the item calls report
  // errSecNoSuchKeychain.
  if (out) out->reset(new Keychain(path));
  return errSecSuccess;
}

std::string Keychain::domainDefaultPath(Domain domain) {
  if (domain == Domain::System) return platform::sys::path("/Library/Keychains/System.keychain");
  return platform::sys::path(platform::sys::homeDirectory() + "/Library/Keychains/login.keychain");
}

Status Keychain::copyDomainDefault(Domain domain, std::shared_ptr<Keychain>* out) {
  if (out) out->reset();
  const std::string path = domainDefaultPath(domain);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errSecNoSuchKeychain;
  std::shared_ptr<Keychain> keychain(new Keychain(path));
  if (domain == Domain::System && !keychain->isUnlocked()) {
    // Like the platform, the system keychain opens with a key that only root can read.
    std::ifstream in(platform::sys::path("/var/db/SystemKey"), std::ios::binary);
    if (in) {
      std::string password((std::istreambuf_iterator<char>(in)), {});
      // A key file may end in a line break that is not part of the password, so trailing breaks
      // are removed; other white space stays.
      while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
      // The status is not passed on: if the key does not fit, the caller still gets the keychain,
      // only locked, and can ask isUnlocked.
      keychain->unlock(password);
      OPENSSL_cleanse(password.data(), password.size());
    }
  }
  if (out) *out = std::move(keychain);
  return errSecSuccess;
}

bool Keychain::exists() const {
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0;
}

Status Keychain::unlock(const std::string& password) {
  Data file;
  {
    // The lock covers the read alone. The slow key derivation below works on the copy in memory
    // and does not hold up writers.
    FileLock lock(path_, false);
    // Asked before lock.ok(), because in a missing folder the lock file cannot be opened either,
    // and the caller should then hear that there is no keychain instead of an I/O error.
    if (!exists()) return errSecNoSuchKeychain;
    if (!lock.ok()) return errSecIO;
    if (Status s = readFile(path_, &file); s != errSecSuccess) return s;
  }
  Header header;
  if (!parseHeader(file, &header)) return errSecInvalidKeychain;
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, kVerifierSize> verifier{};
  if (!deriveKeys(password, header.salt, header.rounds, &key, &verifier)) return errSecAllocate;
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  if (CRYPTO_memcmp(verifier.data(), header.verifier.data(), kVerifierSize) != 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return errSecAuthFailed;
  }
  Data plain;
  Contents contents;
  // The items are decoded and then dropped; the point is to prove that the key opens the whole
  // file before it goes into the shared state.
  const bool intact = decrypt(key, file, &plain) && contents.parse(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!intact) {
    OPENSSL_cleanse(key.data(), key.size());
    return errSecInvalidKeychain;
  }
  // Taken only for the assignment, so other handles keep working with the earlier state during the
  // derivation.
  std::lock_guard guard(state_->mutex);
  state_->key = key;
  state_->salt = header.salt;
  state_->unlocked = true;
  OPENSSL_cleanse(key.data(), key.size());
  return errSecSuccess;
}

// Affects all handles of the path in this process, since they share the state. A call that has
// already copied the key for reading can still finish that read.
void Keychain::lock() {
  std::lock_guard guard(state_->mutex);
  OPENSSL_cleanse(state_->key.data(), state_->key.size());
  state_->unlocked = false;
}

bool Keychain::isUnlocked() const {
  std::lock_guard guard(state_->mutex);
  return state_->unlocked;
}

Status Keychain::deleteKeychain() {
  {
    FileLock lock(path_, true);
    if (::unlink(path_.c_str()) != 0) return errno == ENOENT ? errSecNoSuchKeychain : errSecIO;
    syncFolder(parentOf(path_));
  }
  // The FileLock of the same name ended with the block above, so this calls the member function,
  // which wipes the shared key of the deleted file.
  lock();
  return errSecSuccess;
}

// Reads and decrypts the file; the caller holds the file lock.
Status Keychain::readContents(Contents* out) const {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, kSaltSize> salt{};
  {
    std::lock_guard guard(state_->mutex);
    if (!state_->unlocked) return errSecInteractionNotAllowed;
    // Key and salt are copied together under the mutex, so the file can be read and decrypted
    // without holding it. The copy has to be wiped on each way out from here on.
    key = state_->key;
    salt = state_->salt;
  }
  Data file;
  Status s = readFile(path_, &file);
  if (s != errSecSuccess) {
    OPENSSL_cleanse(key.data(), key.size());
    return s;
  }
  Header header;
  Data plain;
  if (!parseHeader(file, &header)) s = errSecInvalidKeychain;
  // A file made anew under the same name has another salt, so this handle's key is not its key.
  else if (header.salt != salt)
    s = errSecAuthFailed;
  else if (!decrypt(key, file, &plain) || !out->parse(plain))
    s = errSecInvalidKeychain;
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(plain.data(), plain.size());
  out->rounds = header.rounds;
  out->salt = header.salt;
  out->verifier = header.verifier;
  return s;
}

// The caller holds the exclusive file lock and passes contents that readContents filled under that
// same lock.
Status Keychain::writeContents(const Contents& contents) const {
  std::array<std::uint8_t, 32> key{};
  {
    std::lock_guard guard(state_->mutex);
    // Checked again because another thread may have locked the keychain since the read; the change
    // then fails and the file stays as it was.
    if (!state_->unlocked) return errSecInteractionNotAllowed;
    key = state_->key;
  }
  Data header;
  Data plain = contents.serialize();
  Data file;
  const bool ok = contents.header(&header) && encrypt(key, header, plain, &file);
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return errSecAllocate;
  // With create false an existing file is replaced.
  return writeFile(path_, file, false);
}

template <class Change>
Status Keychain::change(Change&& change) {
  // Held from the read to the write. Otherwise two processes could start from the same contents,
  // and the later write would undo the earlier change.
  FileLock lock(path_, true);
  if (!exists()) return errSecNoSuchKeychain;
  if (!lock.ok()) return errSecIO;
  Contents contents;
  if (Status s = readContents(&contents); s != errSecSuccess) return s;
  // The callback edits only the copy in memory, so when it returns an error nothing reaches the
  // file.
  if (Status s = change(contents); s != errSecSuccess) return s;
  return writeContents(contents);
}

Status Keychain::addItem(const Item& item, Item* stored) {
  return change([&](Contents& contents) {
    for (const auto& existing : contents.items) {
      if (sameIdentity(existing, item)) return errSecDuplicateItem;
    }
    Item added = item;
    // nextId is saved in the file and only grows, so ids are not given out again: after adding 1,
    // 2 and 3 and deleting 3, the next item gets 4.
    added.id = contents.nextId++;
    contents.items.push_back(added);
    // Filled before the file is written, so the caller may rely on stored only when addItem
    // returns success.
    if (stored) *stored = std::move(added);
    return errSecSuccess;
  });
}

Status Keychain::findItems(const Query& query, std::vector<Item>* out) const {
  FileLock lock(path_, false);
  if (!exists()) return errSecNoSuchKeychain;
  if (!lock.ok()) return errSecIO;
  Contents contents;
  if (Status s = readContents(&contents); s != errSecSuccess) return s;
  std::vector<Item> found;
  for (auto& item : contents.items) {
    if (!query.matches(item)) continue;
    // Moving out is fine here, as contents is this call's own decoded copy and is dropped on
    // return.
    found.push_back(std::move(item));
    if (query.limit != 0 && found.size() >= query.limit) break;
  }
  // No match is an error, so success means at least one item; Identity::createWithCertificate
  // takes the first without checking. *out is left untouched on failure.
  if (found.empty()) return errSecItemNotFound;
  if (out) *out = std::move(found);
  return errSecSuccess;
}

Status Keychain::findItem(ItemId id, Item* out) const {
  FileLock lock(path_, false);
  if (!exists()) return errSecNoSuchKeychain;
  if (!lock.ok()) return errSecIO;
  Contents contents;
  if (Status s = readContents(&contents); s != errSecSuccess) return s;
  for (auto& item : contents.items) {
    if (item.id != id) continue;
    if (out) *out = std::move(item);
    return errSecSuccess;
  }
  return errSecItemNotFound;
}

Status Keychain::updateItem(ItemId id, const Attributes& attributes,
                            const std::optional<Data>& data) {
  return change([&](Contents& contents) {
    auto it = std::find_if(contents.items.begin(), contents.items.end(),
                           [&](const Item& i) { return i.id == id; });
    if (it == contents.items.end()) return errSecItemNotFound;
    // Edits a copy so that the duplicate check below sees the final attributes before anything is
    // replaced. Attributes not named are kept, and absent data leaves the old data in place.
    Item updated = *it;
    for (const auto& [tag, value] : attributes) updated.attributes[tag] = value;
    if (data) updated.data = *data;
    for (const auto& other : contents.items) {
      // The item is skipped by its id; otherwise an update that leaves service and account alone
      // would clash with the item's own old version.
      if (other.id != id && sameIdentity(other, updated)) return errSecDuplicateItem;
    }
    *it = std::move(updated);
    return errSecSuccess;
  });
}

Status Keychain::deleteItem(ItemId id) {
  return change([&](Contents& contents) {
    auto it = std::find_if(contents.items.begin(), contents.items.end(),
                           [&](const Item& i) { return i.id == id; });
    if (it == contents.items.end()) return errSecItemNotFound;
    // The remaining items keep their order and ids, and nextId is not lowered.
    contents.items.erase(it);
    return errSecSuccess;
  });
}

}  // namespace platform::keychain
