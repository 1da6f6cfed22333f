// Key pairs, tagged keys and certificate requests in the private keychain.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "trust/KeychainErrors.h"
#include "trust/VLKKeychain.h"

namespace kc = platform::keychain;

namespace {

// The usages and attributes of a generated pair: the public key encrypts, verifies and wraps;
// the private key decrypts, signs and unwraps; both are permanent and extractable, and the
// private key is sensitive.
void setKeyPairUsage(kc::Item& item, bool isPrivate) {
  // The two flags are complements, so one function fills either record of a pair. For the private
  // key pub is 0 and priv is 1, which gives encrypt 0, decrypt 1 and sensitive 1; the public key
  // gets the reverse.
  const std::uint32_t pub = isPrivate ? 0 : 1;
  const std::uint32_t priv = isPrivate ? 1 : 0;
  item.setUInt32(kc::attr::canEncrypt, pub);
  item.setUInt32(kc::attr::canVerify, pub);
  item.setUInt32(kc::attr::canWrap, pub);
  item.setUInt32(kc::attr::canDecrypt, priv);
  item.setUInt32(kc::attr::canSign, priv);
  item.setUInt32(kc::attr::canUnwrap, priv);
  item.setUInt32(kc::attr::permanent, 1);
  item.setUInt32(kc::attr::extractable, 1);
  item.setUInt32(kc::attr::sensitive, priv);
}

// The label as the key records carry it: its ASCII bytes and one zero byte.
kc::Data zeroTerminated(const std::string& label) {
  // The closing zero is part of the stored value, so a search for a pair has to build its label
  // bytes here as well. The label "ab" becomes three bytes, and a search with the two bare
  // characters would compare a different value.
  kc::Data out(label.begin(), label.end());
  out.push_back(0);
  return out;
}

// Owns the OpenSSL request while makeRequest runs, so that each early return frees it. The pointer
// is null if the allocation failed, which the destructor tolerates but the caller has to test.
// Keep it a plain local: a copy would free the same request twice.
struct Request {
  X509_REQ* req = X509_REQ_new();
  ~Request() { X509_REQ_free(req); }
};

// Position -1 appends after the entries already there and set 0 starts a new name component, so
// the order of the calls is the order of the subject. OpenSSL copies the text, so the string need
// not outlive the call.
bool addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// A PKCS#10 request for the key pair: subject CN, O, C, OU in this order, signed with SHA-256.
std::optional<kc::Data> makeRequest(const std::string& commonName, const kc::Key& privateKey) {
  Request r;
  // The version field counts from zero: 0 means version 1 of the request format.
  if (!r.req || X509_REQ_set_version(r.req, 0) != 1) return std::nullopt;
  // The name still belongs to the request. Entries added to it change the request directly, and it
  // must not be freed separately.
  X509_NAME* name = X509_REQ_get_subject_name(r.req);
  if (!addNameEntry(name, "CN", commonName) || !addNameEntry(name, "O", "Orvane Plc") ||
      !addNameEntry(name, "C", "UK") || !addNameEntry(name, "OU", "TOVEL")) {
    return std::nullopt;
  }
  // The signature covers the subject and the public key, so both must be in place before signing.
  // One key handle serves both calls, since a private RSA key also holds the public numbers and
  // only those are encoded. Signing returns the signature length, 256 for a 2048-bit key, so
  // success is a value above zero, not exactly 1.
  if (X509_REQ_set_pubkey(r.req, privateKey.evp()) != 1 ||
      X509_REQ_sign(r.req, privateKey.evp(), EVP_sha256()) <= 0) {
    return std::nullopt;
  }
  // With no output buffer the encoder only reports the length, which sizes the buffer for the
  // second call.
  const int n = i2d_X509_REQ(r.req, nullptr);
  if (n <= 0) return std::nullopt;
  kc::Data der(static_cast<std::size_t>(n));
  // The encoder moves the pointer it is given past the bytes it wrote, so it gets a separate
  // variable and the buffer is returned from its start.
  unsigned char* p = der.data();
  i2d_X509_REQ(r.req, &p);
  return der;
}

}  // namespace

// Generates and stores a new pair under the label on each call that gets past the checks, without
// looking for an existing one, and returns the request as DER. The private key object from the
// generation signs directly; it is not read back from the keychain.
std::optional<VLKKeychain::Data> VLKKeychain::createCertificateSigningRequestWithKeyLabel(
    const std::string& label, Error* error) {
  const std::size_t prefix = std::strlen(kKeyLabelPrefix);
  // Guards the substr below, which throws when its start lies past the end. A label exactly as
  // long as the prefix passes and leaves an empty remainder. The test comes first so that a short
  // label is refused before a key is generated.
  if (label.size() < prefix) {
    fail(error, kc::errSecParam,
         "Failed to create certificate signing request: the key label '" + label +
             "' is shorter than '" + kKeyLabelPrefix + "'");
    return std::nullopt;
  }
  if (!isKeychainAccessible(error)) return std::nullopt;
  auto keychain = getKeychain();
  std::shared_ptr<Key> privateKey, publicKey;
  if (!generatePrivateKey(&privateKey, &publicKey, label, *keychain, error)) return std::nullopt;
  // The common name carries the label without its prefix: if the prefix had four characters, the
  // label "abcdXY" would give "com.orvane.tovel.XY".
  auto der = makeRequest("com.orvane.tovel." + label.substr(prefix), *privateKey);
  if (!der) {
    fail(error, kc::errSecDecode, "Failed to create certificate signing request");
    return std::nullopt;
  }
  OrvaneLogger::keychain().info("Successfully created certificate signing request");
  return der;
}

// Gets the DER request from createCertificateSigningRequestWithKeyLabel and only re-encodes it, so
// this call also stores a new key pair.
std::optional<std::string> VLKKeychain::csrInPEMFormatWithKeyLabel(const std::string& label,
                                                                   Error* error) {
  if (!isKeychainAccessible(error)) return std::nullopt;
  auto der = createCertificateSigningRequestWithKeyLabel(label, error);
  if (!der) return std::nullopt;
  // OpenSSL's PEM writer gives exactly the header, 64-character LF-separated Base64 lines and the
  // footer with its final line break.
  const unsigned char* p = der->data();
  // The parser allocates the request, which this method then has to free, and advances p rather
  // than the buffer itself.
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  BIO* bio = BIO_new(BIO_s_mem());
  std::optional<std::string> pem;
  if (req && bio && PEM_write_bio_X509_REQ(bio, req) == 1) {
    char* text = nullptr;
    // The text pointer refers to memory owned by the BIO and has no terminating zero, so the
    // string is built from the length and before the BIO is freed.
    const long n = BIO_get_mem_data(bio, &text);
    pem = std::string(text, static_cast<std::size_t>(n));
  }
  // Both free functions accept null, so this covers a failed parse and a failed allocation too.
  BIO_free(bio);
  X509_REQ_free(req);
  return pem;
}

// Generates the pair in memory, writes both halves to the store under one label and then links
// them through setPubKeyHash. The store must already be open and unlocked, since nothing here
// checks it. The two outputs are assigned only on success.
bool VLKKeychain::generatePrivateKey(std::shared_ptr<Key>* privateKey,
                                     std::shared_ptr<Key>* publicKey, const std::string& label,
                                     Keychain& store, Error* error) {
  if (!privateKey || !publicKey) {
    fail(error, VLKKeychainErrorKeyPairAllocation, "Failed to generate key pair");
    return false;
  }
  std::shared_ptr<Key> generated;
  kc::Status status = Key::generate(kc::KeyType::RSA, 2048, &generated);
  // A pair without a public half is turned into an allocation error, so that the block below can
  // use both pointers once the status is success.
  std::shared_ptr<Key> generatedPublic = generated ? generated->publicKey() : nullptr;
  if (status == kc::errSecSuccess && !generatedPublic) status = kc::errSecAllocate;
  kc::Item privateItem, publicItem;
  if (status == kc::errSecSuccess) {
    const kc::Data labelBytes = zeroTerminated(label);
    privateItem = generated->toItem();
    publicItem = generatedPublic->toItem();
    // Both records start with the label in both attributes. The application label lets
    // setPubKeyHash find the private record, and the print label is what later searches by key
    // label use.
    for (kc::Item* item : {&privateItem, &publicItem}) {
      item->attributes[kc::attr::label] = labelBytes;
      item->attributes[kc::attr::applicationLabel] = labelBytes;
    }
    setKeyPairUsage(publicItem, false);
    setKeyPairUsage(privateItem, true);
    // Each add hands the stored item back into the same variable, because the ids read from it
    // below tie the key objects to their records.
    status = store.addItem(publicItem, &publicItem);
    if (status == kc::errSecSuccess) status = store.addItem(privateItem, &privateItem);
  }
  if (status != kc::errSecSuccess) {
    fail(error, status, "Failed to generate key pair");
    return false;
  }
  generated->setItemId(privateItem.id);
  generatedPublic->setItemId(publicItem.id);
  // Pairs the private key with certificates of its public key; a failure leaves the pair usable.
  setPubKeyHash(*generatedPublic, zeroTerminated(label), store, nullptr);
  *privateKey = std::move(generated);
  *publicKey = std::move(generatedPublic);
  OrvaneLogger::keychain().info("Successfully generated key pair");
  return true;
}

// Finds the private record by its first application label and overwrites that label with the
// digest of the public key. It must therefore run after the private record is added, with the same
// bytes including the final zero. Once it has succeeded, the same search no longer matches that
// record.
bool VLKKeychain::setPubKeyHash(const Key& key, const Data& label, Keychain& store, Error* error) {
  std::vector<kc::Item> found;
  kc::Status status = store.findItems(
      {kc::ItemClass::PrivateKey, {{kc::attr::applicationLabel, label}}, nullptr, 1}, &found);
  if (status != kc::errSecSuccess) {
    Error made(VLKKeychainErrorDomain, status,
               {{platform::foundation::NSLocalizedDescriptionKey, "Cannot find the private key"}});
    OrvaneLogger::keychain().error("Failed to find the private key; error: %{public}@", made);
    if (error) *error = std::move(made);
    return false;
  }
  std::shared_ptr<Key> raw;
  // The key goes through its DER form first, so the digest is taken from a key built only from
  // encoded bytes.
  if (!convertRefKey(Key::fromEVP(key.keyClass(), key.evp()), &raw, error)) return false;
  const Data digest = raw->publicKeyDigest();
  if (digest.empty()) {
    fail(error, kc::errSecDecode, "Failed to calculate public key hash");
    return false;
  }
  // Only the application label is passed; the nullopt means that no new key data is supplied.
  status = store.updateItem(found.front().id, {{kc::attr::applicationLabel, digest}}, std::nullopt);
  if (status != kc::errSecSuccess) {
    fail(error, status, "Failed to set public key hash");
    return false;
  }
  OrvaneLogger::keychain().info("Successfully set public key hash");
  return true;
}

// Encodes the key as DER and builds a new key of the same class from those bytes. The output is
// cleared first so that a failure leaves no old key in it. For that reason rawKey must not point
// to the very pointer passed as refKey, which would be emptied before it is read.
bool VLKKeychain::convertRefKey(const std::shared_ptr<Key>& refKey, std::shared_ptr<Key>* rawKey,
                                Error* error) {
  if (rawKey) rawKey->reset();
  std::shared_ptr<Key> raw = refKey ? Key::fromDER(refKey->keyClass(), refKey->der()) : nullptr;
  if (!raw || !rawKey) {
    fail(error, kc::errSecParam, "Failed to convert public key to raw format");
    return false;
  }
  *rawKey = std::move(raw);
  OrvaneLogger::keychain().info("Successfully converted public key to raw format");
  return true;
}

std::optional<VLKKeychain::Data> VLKKeychain::getPublicKeyDataForKeyLabel(const std::string& label,
                                                                          Error* error) {
  if (!isKeychainAccessible(error)) return std::nullopt;
  std::vector<kc::Item> found;
  // Type and size repeat what generatePrivateKey creates, RSA with 2048 bits, so other keys with
  // the same label are left out.
  kc::Status status = getKeychain()->findItems(
      {kc::ItemClass::PublicKey,
       {{kc::attr::label, zeroTerminated(label)},
        {kc::attr::keyType, kc::uint32Data(static_cast<std::uint32_t>(kc::KeyType::RSA))},
        {kc::attr::keySizeInBits, kc::uint32Data(2048)}}},
      &found);
  if (status != kc::errSecSuccess) {
    fail(error, status,
         "Failed to retrieve the data of the current public key from the Orvane keychain");
    return std::nullopt;
  }
  OrvaneLogger::keychain().info(
      "Successfully retrieved the current public key from the Orvane keychain");
  // Several pairs can share a label, and this search passes no limit, so the last record of the
  // result is the one returned.
  return found.back().data;
}

bool VLKKeychain::deleteKeyPairWithKeyLabel(const std::string& label, Error* error) {
  if (!isKeychainAccessible(error)) return false;
  auto keychain = getKeychain();
  // The print label stays on both records (the private key's application label became the digest).
  for (kc::ItemClass itemClass : {kc::ItemClass::PublicKey, kc::ItemClass::PrivateKey}) {
    std::vector<kc::Item> found;
    const kc::Status status =
        keychain->findItems({itemClass, {{kc::attr::label, zeroTerminated(label)}}}, &found);
    // Finding nothing is accepted for either class, so deleting a pair that does not exist returns
    // true.
    if (status != kc::errSecSuccess && status != kc::errSecItemNotFound) return false;
    for (const auto& item : found) keychain->deleteItem(item.id);
  }
  return true;
}

bool VLKKeychain::addToKeychainKey(const std::shared_ptr<Key>& key, const std::string& name,
                                   Error* error) {
  if (!isKeychainAccessible(error)) return false;
  // This starting value is the status reported when the key is null, as the block below is then
  // skipped.
  kc::Status status = kc::errSecParam;
  if (key) {
    kc::Item item = key->toItem();
    // The tag is what findKeyWithTag and deleteKeyWithTag search for, and they build it with the
    // same toData call. Pair labels use zeroTerminated instead, so the two encodings must not be
    // mixed.
    item.attributes[kc::attr::applicationTag] = kc::toData(name);
    item.setText(kc::attr::label, name);
    status = getKeychain()->addItem(item);
  }
  if (status != kc::errSecSuccess) {
    Error made(VLKKeychainErrorDomain, status,
               {{platform::foundation::NSLocalizedDescriptionKey, "Failed to add key " + name}});
    OrvaneLogger::keychain().error("Failed to add key '%{public}@'; error: %{public}@", name, made);
    if (error) *error = std::move(made);
    return false;
  }
  OrvaneLogger::keychain().info("Successfully added key '%{public}@'", name);
  return true;
}

// Tries private keys before public ones, so if both halves of a pair carry the tag, the private
// key is returned.
std::shared_ptr<kc::Key> VLKKeychain::findKeyWithTag(const std::optional<std::string>& tag,
                                                     Error* error) {
  if (NSString::isNilOrWhiteSpace(tag)) {
    fail(error, VLKKeychainErrorBlankKeyTag,
         "Failed to find key with tag name '" + tag.value_or("(null)") +
             "' from the Orvane keychain");
    return nullptr;
  }
  if (!isKeychainAccessible(error)) return nullptr;
  auto keychain = getKeychain();
  kc::Status status = kc::errSecItemNotFound;
  for (kc::ItemClass itemClass : {kc::ItemClass::PrivateKey, kc::ItemClass::PublicKey}) {
    std::vector<kc::Item> found;
    status = keychain->findItems(
        {itemClass, {{kc::attr::applicationTag, kc::toData(*tag)}}, nullptr, 1}, &found);
    if (status == kc::errSecSuccess) {
      OrvaneLogger::keychain().info("Successfully retrieved key '%{public}@'", *tag);
      return Key::fromItem(found.front());
    }
    // Only "not found" moves on to the next class. Another failure ends the loop, so that a later
    // search cannot overwrite its status before it is reported.
    if (status != kc::errSecItemNotFound) break;
  }
  Error made(VLKKeychainErrorDomain, status,
             {{platform::foundation::NSLocalizedDescriptionKey, "Failed to retrieve key " + *tag}});
  OrvaneLogger::keychain().error("Failed to retrieve key '%{public}@'; error: %{public}@", *tag,
                                 made);
  if (error) *error = std::move(made);
  return nullptr;
}

// Works in two passes: it collects the matches from three key classes and then deletes them, so a
// failed search is known before the first deletion.
bool VLKKeychain::deleteKeyWithTag(const std::optional<std::string>& tag, Error* error) {
  if (NSString::isNilOrWhiteSpace(tag)) {
    fail(error, VLKKeychainErrorBlankKeyTag,
         "Failed to find key with tag name '" + tag.value_or("(null)") +
             "' from the Orvane keychain");
    return false;
  }
  if (!isKeychainAccessible(error)) return false;
  auto keychain = getKeychain();
  std::vector<kc::Item> keys;
  kc::Status status = kc::errSecSuccess;
  for (kc::ItemClass itemClass :
       {kc::ItemClass::PrivateKey, kc::ItemClass::PublicKey, kc::ItemClass::SymmetricKey}) {
    std::vector<kc::Item> found;
    const kc::Status search =
        keychain->findItems({itemClass, {{kc::attr::applicationTag, kc::toData(*tag)}}}, &found);
    // "Not found" in one class is normal and is not recorded. A real failure is kept even if later
    // searches succeed, and it stops the deletion loop before its first step.
    if (search != kc::errSecSuccess && search != kc::errSecItemNotFound) status = search;
    keys.insert(keys.end(), found.begin(), found.end());
  }
  // Unlike deleteKeyPairWithKeyLabel, this reports an error when no class has a match.
  if (status == kc::errSecSuccess && keys.empty()) status = kc::errSecItemNotFound;
  for (const auto& key : keys) {
    // The first failed deletion ends the loop; keys deleted before it stay deleted.
    if (status != kc::errSecSuccess) break;
    status = keychain->deleteItem(key.id);
  }
  if (status != kc::errSecSuccess) {
    Error made(VLKKeychainErrorDomain, status,
               {{platform::foundation::NSLocalizedDescriptionKey, "Failed to delete key " + *tag}});
    OrvaneLogger::keychain().error("Failed to delete key '%{public}@'; error: %{public}@", *tag,
                                   made);
    if (error) *error = std::move(made);
    return false;
  }
  OrvaneLogger::keychain().info("Successfully deleted key '%{public}@'", *tag);
  return true;
}
