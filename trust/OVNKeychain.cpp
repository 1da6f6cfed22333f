/*
 * Each operation here first resolves a keychain handle, then runs a find, add or delete on it.
 * Calls that take a location go through getKeychain, which picks the user default, the system
 * default or, in redirect mode, a keychain file. Calls that take a path and password go through
 * isKeychainAccessible to createKeychain. Failure shows in the return value, and the optional
 * Error carries the detail where one is reported. The one piece of shared state is the redirect
 * record behind its mutex, so setRedirectSystemMode has to run before the first use of the system
 * location, or that use reaches the real system keychain.
 */
#include "trust/OVNKeychain.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "foundation/NSString+Orvane.h"
#include "platform/keychain/TrustSettings.h"
#include "platform/sys/Accounts.h"
#include "platform/sys/Paths.h"
#include "trust/KeychainErrors.h"
#include "trust/KeychainSettings.h"
#include "trust/VLKCertificateInfo.h"

namespace kc = platform::keychain;
using platform::foundation::Error;
using platform::foundation::Value;

namespace {

// The switch is separate from the values because path and password may each be absent while the
// mode is on; the getters then fall back to KeychainSettings.
struct RedirectState {
  std::mutex mutex;
  bool on = false;
  std::optional<std::string> path;
  std::optional<std::string> password;
};

RedirectState& redirect() {
  // Allocated once and never freed, so the mutex stays valid for threads or static destructors
  // that still run while the process exits.
  static RedirectState& state = *new RedirectState();
  return state;
}

using platform::sys::homeDirectory;

// Passes on setError's result, which tells whether an error was written, not whether the keychain
// call succeeded.
bool storeStatus(Error* error, kc::Status status, const std::string& message) {
  return OVNKeychain::setError(error, status, message);
}

// The attribute list stays empty and the predicate does the matching on the parsed certificate.
// The name is captured by value because the predicate lives on in the returned query, past the
// caller's reference.
kc::Query certificatesNamed(const std::string& name, std::size_t limit) {
  return kc::Query{kc::ItemClass::Certificate,
                   {},
                   [name](const kc::Item& item) {
                     auto certificate = kc::Certificate::fromItem(item);
                     return certificate && certificate->subjectMatchesWholeString(name);
                   },
                   limit};
}

// A certificate that is already present counts as added, so repeating an add succeeds.
kc::Status addCertificate(kc::Keychain& keychain, const kc::Certificate& certificate) {
  const kc::Status status = keychain.addItem(certificate.toItem());
  return status == kc::errSecDuplicateItem ? kc::errSecSuccess : status;
}

// Runs one search per key class and joins the results in the order private, public, symmetric. On
// success the list holds at least one key, which getKey relies on. On a real error the list may
// still hold keys from the other classes, so callers check the status first.
std::vector<kc::Item> keysTagged(const kc::Keychain& keychain, const std::string& tag,
                                 kc::Status* status) {
  std::vector<kc::Item> keys;
  *status = kc::errSecSuccess;
  for (auto itemClass :
       {kc::ItemClass::PrivateKey, kc::ItemClass::PublicKey, kc::ItemClass::SymmetricKey}) {
    std::vector<kc::Item> found;
    const kc::Status s =
        keychain.findItems({itemClass, {{kc::attr::applicationTag, kc::toData(tag)}}}, &found);
    // A class without a match is normal: with no private key but one public key under the tag, the
    // result is that public key and success. Any other error is kept even if a later class
    // succeeds.
    if (s != kc::errSecSuccess && s != kc::errSecItemNotFound) *status = s;
    keys.insert(keys.end(), found.begin(), found.end());
  }
  // Only when all three searches came back empty does the whole lookup count as not found.
  if (*status == kc::errSecSuccess && keys.empty()) *status = kc::errSecItemNotFound;
  return keys;
}

}  // namespace

// Returns true when the error was written and false when the caller passed null; callers must not
// read it as the outcome of their operation.
bool OVNKeychain::setError(Error* error, std::int64_t code, const std::string& message) {
  if (!error) return false;
  *error = Error(OVNKeychainErrorDomain, code,
                 {{platform::foundation::NSLocalizedDescriptionKey, message}});
  return true;
}

void OVNKeychain::setRedirectSystemMode(const std::optional<std::string>& path,
                                        const std::optional<std::string>& password) {
  std::lock_guard guard(redirect().mutex);
  // The mode goes on even when path and password are both absent, since the settings can supply
  // them.
  redirect().on = true;
  redirect().path = path;
  redirect().password = password;
}

bool OVNKeychain::isRedirectSystemMode() {
  std::lock_guard guard(redirect().mutex);
  return redirect().on;
}

void OVNKeychain::resetRedirectSystemModeForTesting() {
  std::lock_guard guard(redirect().mutex);
  redirect().on = false;
  redirect().path.reset();
  redirect().password.reset();
}

std::string OVNKeychain::getRedirectSystemKeychainFilePath() {
  // The path is copied out so that the lock is released before verifyPath touches the file system
  // or the settings are loaded.
  std::optional<std::string> path;
  {
    std::lock_guard guard(redirect().mutex);
    path = redirect().path;
  }
  // An empty stored path is treated like a missing one.
  if (path && !path->empty()) return verifyPath(*path);
  return platform::sys::path(KeychainSettings::load().redirectSystemKeychainPath);
}

std::string OVNKeychain::getRedirectSystemKeychainPassword() {
  {
    std::lock_guard guard(redirect().mutex);
    // Unlike the path, an empty stored password is returned as it is and does not fall back to the
    // settings; isKeychainAccessible then refuses it.
    if (redirect().password) return *redirect().password;
  }
  return KeychainSettings::load().redirectSystemKeychainPassword;
}

std::string OVNKeychain::verifyPath(const std::string& path) {
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  // With "/tmp/a.keychain" the parent "/tmp" exists and the path comes back unchanged; with
  // "/Missing/a.keychain" the home folder is put in front. The error_code overload keeps a failed
  // lookup from throwing, so it simply counts as no directory. The resulting path is not checked
  // again.
  if (!parent.empty() && std::filesystem::is_directory(parent, ec)) return path;
  return platform::sys::path(homeDirectory()) + path;
}

// A null result means there is no keychain to work on. For an unknown location the error is left
// untouched, which getKey and deleteKey depend on to report their own.
OVNKeychain::KeychainRef OVNKeychain::getKeychain(std::int32_t location, Error* error) {
  KeychainRef keychain;
  switch (location) {
    case kUserKeychain:
      if (kc::Status s = kc::Keychain::copyDomainDefault(kc::Keychain::Domain::User, &keychain);
          s != kc::errSecSuccess) {
        storeStatus(error, s, "SecKeychainCopyDomainDefault user failed:");
      }
      return keychain;
    case kSystemKeychain:
      // Tested before the system domain is asked for, so in redirect mode the real system keychain
      // is never opened here. The file is created if it does not exist yet.
      if (isRedirectSystemMode()) {
        return isKeychainAccessible(getRedirectSystemKeychainFilePath(),
                                    getRedirectSystemKeychainPassword(), error);
      }
      if (kc::Status s = kc::Keychain::copyDomainDefault(kc::Keychain::Domain::System, &keychain);
          s != kc::errSecSuccess) {
        storeStatus(error, s, "SecKeychainCopyDomainDefault system failed");
      }
      return keychain;
    // A custom keychain needs a path and a password, which this method does not receive.
    case kCustomKeychain:
      setError(error, OVNKeychainErrorInvalidArgument,
               "Should not be trying to get custom Keychain. Use getCustomKeychain instead.");
      return nullptr;
    default:
      return nullptr;
  }
}

OVNKeychain::KeychainRef OVNKeychain::createKeychain(const std::string& path,
                                                     const std::string& password, Error* error) {
  KeychainRef keychain;
  kc::Status status = kc::Keychain::create(path, password, &keychain);
  // Creation is tried first, so a duplicate status is the normal route for an existing file. It
  // leads to opening the file only when no handle came back; other failures reach the creation
  // check below.
  if (status == kc::errSecDuplicateKeychain && !keychain) {
    status = kc::Keychain::open(path, &keychain);
    if (status != kc::errSecSuccess) {
      storeStatus(error, status, "Keychain open failed");
      return nullptr;
    }
    // The caller gave the password: without unlocking, nothing could be read or added.
    status = keychain->unlock(password);
    // A refused password ends up here. The message is the same as for a failed open, so only the
    // status code tells the two apart.
    if (status != kc::errSecSuccess) {
      storeStatus(error, status, "Keychain open failed");
      return nullptr;
    }
    return keychain;
  }
  if (status != kc::errSecSuccess) {
    storeStatus(error, status, "Keychain creation failed");
    return nullptr;
  }
  return keychain;
}

// More than a test: with usable arguments it creates the keychain file if there is none, or else
// opens and unlocks it. A blank path or an empty password gives null without setting the error.
OVNKeychain::KeychainRef OVNKeychain::isKeychainAccessible(
    const std::optional<std::string>& path, const std::optional<std::string>& password,
    Error* error) {
  if (NSString::isNilOrWhiteSpace(path) || NSString::isNilOrEmpty(password)) return nullptr;
  return createKeychain(*path, *password, error);
}

OVNKeychain::KeychainRef OVNKeychain::getCustomKeychain(const std::optional<std::string>& path,
                                                        const std::optional<std::string>& password,
                                                        Error* error) {
  return isKeychainAccessible(path, password, error);
}

bool OVNKeychain::deleteCustomKeychain(const std::optional<std::string>& path,
                                       const std::optional<std::string>& password, Error* error) {
  // The keychain must open with the given password before it can be deleted. A path with no file
  // yet is created and then deleted, which also returns true. The status of a failed deletion is
  // not copied into the error.
  auto keychain = isKeychainAccessible(path, password, error);
  return keychain && keychain->deleteKeychain() == kc::errSecSuccess;
}

bool OVNKeychain::addToCustomKeychainDERCertificate(const std::optional<std::string>& path,
                                                    const std::optional<std::string>& password,
                                                    const Data& der, Error* error) {
  // The data is parsed before the keychain is touched, so bad DER does not leave a newly created
  // keychain file behind.
  auto certificate = Certificate::createWithData(der);
  if (!certificate) {
    setError(error, OVNKeychainErrorCertificateCreation, "Failed to create certificate.");
    return false;
  }
  auto keychain = isKeychainAccessible(path, password, error);
  if (!keychain) return false;
  if (kc::Status s = addCertificate(*keychain, *certificate); s != kc::errSecSuccess) {
    storeStatus(error, s, "Failed to add the specified certificate to the specified keychain.");
    return false;
  }
  return true;
}

// Two kinds of failure differ here: nullopt means the keychain could not be opened, while an empty
// list with the error set means the search itself failed.
std::optional<std::vector<OVNKeychain::Data>> OVNKeychain::getAllCertificatesFromCustomKeychain(
    const std::optional<std::string>& path, const std::optional<std::string>& password,
    Error* error) {
  auto keychain = isKeychainAccessible(path, password, error);
  if (!keychain) return std::nullopt;
  std::vector<kc::Item> items;
  std::vector<Data> out;
  if (kc::Status s = keychain->findItems({kc::ItemClass::Certificate}, &items);
      s != kc::errSecSuccess) {
    storeStatus(error, s, kc::errorMessage(s));
    return out;
  }
  // The items are local and dropped afterwards, so their bytes are moved out instead of copied.
  for (auto& item : items) out.push_back(std::move(item.data));
  return out;
}

std::shared_ptr<kc::Certificate> OVNKeychain::addToKeychainDERCertificate(std::int32_t location,
                                                                          const Data& der,
                                                                          Error* error) {
  auto certificate = Certificate::createWithData(der);
  if (!certificate) {
    setError(error, OVNKeychainErrorCertificateCreation, "Failed to create certificate.");
    return nullptr;
  }
  auto keychain = getKeychain(location, error);
  // From here on the parsed certificate is returned whatever happens, so a non-null result proves
  // only that the DER was valid, not that it was stored.
  if (!keychain) return certificate;
  if (kc::Status s = addCertificate(*keychain, *certificate); s != kc::errSecSuccess) {
    storeStatus(error, s, "Failed to add the specified certificate to the specified keychain.");
  }
  return certificate;
}

// The name has to match the whole subject string, and the search is limited to one result, so with
// several matches the caller gets whichever the keychain lists first.
std::shared_ptr<kc::Certificate> OVNKeychain::getCertificateRefBySubjectNameMatching(
    std::int32_t location, const std::optional<std::string>& name, Error* error) {
  if (NSString::isNilOrEmpty(name)) {
    storeStatus(error, kc::errSecParam, kc::errorMessage(kc::errSecParam));
    return nullptr;
  }
  auto keychain = getKeychain(location, error);
  if (!keychain) return nullptr;
  std::vector<kc::Item> items;
  if (kc::Status s = keychain->findItems(certificatesNamed(*name, 1), &items);
      s != kc::errSecSuccess) {
    storeStatus(error, s, kc::errorMessage(s));
    return nullptr;
  }
  // Taking the front item relies on findItems reporting an empty result through its status.
  return Certificate::fromItem(items.front());
}

std::optional<OVNKeychain::Data> OVNKeychain::getCertificateDataBySubjectNameMatching(
    std::int32_t location, const std::optional<std::string>& name, Error* error) {
  auto certificate = getCertificateRefBySubjectNameMatching(location, name, error);
  if (!certificate) return std::nullopt;
  return certificate->der();
}

bool OVNKeychain::deleteCertificateBySubjectNameMatching(std::int32_t location,
                                                         const std::optional<std::string>& name,
                                                         Error* error) {
  if (NSString::isNilOrEmpty(name)) {
    storeStatus(error, kc::errSecParam, kc::errorMessage(kc::errSecParam));
    return false;
  }
  auto keychain = getKeychain(location, error);
  if (!keychain) return false;
  std::vector<kc::Item> items;
  // The search status carries into the loop, so a failed search deletes nothing. The loop stops at
  // the first failed deletion: if the second of three matches fails, the first is already gone,
  // the third remains and the result is false.
  kc::Status status = keychain->findItems(certificatesNamed(*name, 0), &items);
  for (const auto& item : items) {
    if (status != kc::errSecSuccess) break;
    status = keychain->deleteItem(item.id);
  }
  if (status != kc::errSecSuccess) {
    storeStatus(error, status, kc::errorMessage(status));
    return false;
  }
  return true;
}

// Returns the settings themselves, not a yes or no. setCertificateTrust writes an empty list for a
// trusted certificate, so an empty array is a real answer and must not be read as missing; nullopt
// means the certificate or its settings could not be obtained.
std::optional<Value::Array> OVNKeychain::isRootCATrusted(std::int32_t location,
                                                         const std::optional<std::string>& name,
                                                         Error* error) {
  // The lookup gets no error object, so whatever went wrong in it is reported as the one
  // invalid-argument error below.
  auto certificate = getCertificateRefBySubjectNameMatching(location, name, nullptr);
  if (!certificate) {
    setError(error, OVNKeychainErrorInvalidArgument, "SecCertificateRef is NULL.");
    return std::nullopt;
  }
  Value::Array settings;
  if (kc::Status s = kc::TrustSettings::copyAdminTrustSettings(*certificate, &settings);
      s != kc::errSecSuccess) {
    storeStatus(error, s, "Failed to get certificate trust.");
    return std::nullopt;
  }
  return settings;
}

bool OVNKeychain::setCertificateTrust(const std::shared_ptr<Certificate>& certificate, bool trusted,
                                      Error* error) {
  // Trust settings are changed through calls that take no keychain, so redirection could not keep
  // them away from the real administrator domain. Redirect mode therefore refuses the change,
  // before the null check and without setting the error.
  if (isRedirectSystemMode()) return false;
  if (!certificate) {
    setError(error, OVNKeychainErrorInvalidArgument, "SecCertificateRef is NULL");
    return false;
  }
  if (trusted) {
    // An empty settings list is the platform's way of saying that a root certificate is trusted
    // for every use.
    if (kc::Status s = kc::TrustSettings::setAdminTrustSettings(*certificate, {});
        s != kc::errSecSuccess) {
      storeStatus(error, s, "Failed to set certificate trust.");
      return false;
    }
    return true;
  }
  // Untrusting removes the administrator entry instead of writing a denial, so the certificate
  // falls back to the platform's ordinary evaluation.
  if (kc::Status s = kc::TrustSettings::removeAdminTrustSettings(*certificate);
      s != kc::errSecSuccess) {
    storeStatus(error, s, "Failed to remove certificate trust.");
    return false;
  }
  return true;
}

bool OVNKeychain::setCertificateTrustBySubjectNameMatching(std::int32_t location,
                                                           const std::optional<std::string>& name,
                                                           bool trusted, Error* error) {
  auto certificate = getCertificateRefBySubjectNameMatching(location, name, error);
  if (!certificate) return false;
  return setCertificateTrust(certificate, trusted, error);
}

bool OVNKeychain::deleteCertificateWithSubjectInfo(std::int32_t location,
                                                   const Dictionary& subjectInfo,
                                                   const std::optional<std::string>& serialNumber,
                                                   Error* error) {
  auto keychain = getKeychain(location, error);
  if (!keychain) return false;
  return deleteCertificateWithSubjectInfoAndSerialNumber(keychain, subjectInfo, serialNumber,
                                                         error);
}

// Deletes each certificate whose subject info and serial number both match. Finding none counts as
// success, so the call can be repeated.
bool OVNKeychain::deleteCertificateWithSubjectInfoAndSerialNumber(
    const KeychainRef& keychain, const Dictionary& subjectInfo,
    const std::optional<std::string>& serialNumber, Error* error) {
  const std::string message = "Failed to remove the certificate '" +
                              subjectInfoDescription(subjectInfo) + "' with serial number '" +
                              serialNumber.value_or("(null)") + "' from the Orvane keychain";
  // Both values are required, so nothing is ever deleted on the subject alone or the serial number
  // alone.
  if (subjectInfo.empty() || NSString::isNilOrWhiteSpace(serialNumber)) {
    setError(error, OVNKeychainErrorCertificateRemove, message);
    return false;
  }
  if (!keychain) return false;
  std::vector<kc::Item> items;
  // Reads all certificates without a filter, because the subject dictionary and serial text are
  // derived from each one and compared here.
  const kc::Status search = keychain->findItems({kc::ItemClass::Certificate}, &items);
  if (search != kc::errSecSuccess && search != kc::errSecItemNotFound) return false;
  bool ok = true;
  for (const auto& item : items) {
    auto certificate = Certificate::fromItem(item);
    // The dictionaries are compared as whole values, so one extra or missing field in subjectInfo
    // means no match.
    if (!certificate ||
        Value(VLKCertificateInfo::subjectInfoFromCertificate(certificate)) != Value(subjectInfo)) {
      continue;
    }
    // An exact comparison: the caller's serial number must be written the way VLKCertificateInfo
    // writes it.
    if (VLKCertificateInfo::serialNumberFromCertificate(certificate) != *serialNumber) continue;
    const kc::Status status = keychain->deleteItem(item.id);
    // An item that vanished between the search and this call is already in the wanted state. After
    // a real failure the loop goes on with the remaining matches, unlike the deletion by name, and
    // the error ends up describing the last failure.
    if (status != kc::errSecSuccess && status != kc::errSecItemNotFound) {
      storeStatus(error, status, message);
      ok = false;
    }
  }
  return ok;
}

std::shared_ptr<kc::Key> OVNKeychain::createKey(const std::optional<std::string>& tag, bool isRSA,
                                                std::int32_t bitSize, std::int32_t location,
                                                const std::optional<std::string>& label,
                                                Error* error) {
  (void)label;  // a key that is not stored keeps no label
  // The tag is demanded only for a nonzero location; with location 0 it may be missing.
  if (NSString::isNilOrEmpty(tag) && location != 0) {
    setError(error, OVNKeychainErrorInvalidArgument,
             "Key tag should not be empty or nil " + tag.value_or("(null)"));
    return nullptr;
  }
  // For RSA, 0 becomes 2048 and 4096 stays. For elliptic curves, 0 becomes 256, 384 stays and 521
  // becomes 256 because it is above 512.
  const int size =
      isRSA ? (bitSize == 0 ? 2048 : bitSize) : (bitSize != 0 && bitSize <= 512 ? bitSize : 256);
  // The keychain is resolved as the platform does, for its error; the key is not stored in it.
  getKeychain(location, error);
  std::shared_ptr<Key> key;
  // Only the returned pointer tells success: with kCustomKeychain, getKeychain has already set an
  // error, yet a key is still generated and returned.
  const kc::Status status =
      Key::generate(isRSA ? kc::KeyType::RSA : kc::KeyType::ECSECPrimeRandom, size, &key);
  if (status != kc::errSecSuccess) {
    storeStatus(error, status, kc::errorMessage(status));
    return nullptr;
  }
  return key;
}

std::shared_ptr<kc::Key> OVNKeychain::getKey(const std::optional<std::string>& tag,
                                             std::int32_t location, Error* error) {
  const std::string text = tag.value_or("(null)");
  auto keychain = getKeychain(location, error);
  if (!keychain) {
    // For the three known locations, whatever getKeychain reported is kept. It reports nothing for
    // other values, so the error is filled in here.
    if (location != kUserKeychain && location != kSystemKeychain && location != kCustomKeychain) {
      storeStatus(error, kc::errSecNoSuchKeychain, "Failed to retrieve key " + text);
    }
    return nullptr;
  }
  kc::Status status;
  auto keys = keysTagged(*keychain, tag.value_or(""), &status);
  if (status != kc::errSecSuccess) {
    storeStatus(error, status, "Failed to retrieve key " + text);
    return nullptr;
  }
  // keysTagged guarantees at least one key on success and lists private keys first, so a private
  // key wins over a public one with the same tag.
  return Key::fromItem(keys.front());
}

bool OVNKeychain::deleteKey(const std::optional<std::string>& tag, std::int32_t location,
                            Error* error) {
  const std::string text = tag.value_or("(null)");
  auto keychain = getKeychain(location, error);
  if (!keychain) {
    if (location != kUserKeychain && location != kSystemKeychain && location != kCustomKeychain) {
      storeStatus(error, kc::errSecNoSuchKeychain, "Failed to delete key " + text);
    }
    return false;
  }
  kc::Status status;
  auto keys = keysTagged(*keychain, tag.value_or(""), &status);
  // Goes through the tagged keys of all three classes, so both halves of a key pair are removed.
  // Nothing is deleted if any class search failed, and a failed deletion stops the loop with the
  // earlier keys already gone.
  for (const auto& key : keys) {
    if (status != kc::errSecSuccess) break;
    status = keychain->deleteItem(key.id);
  }
  if (status != kc::errSecSuccess) {
    storeStatus(error, status, "Failed to delete key " + text);
    return false;
  }
  return true;
}

std::optional<OVNKeychain::Data> OVNKeychain::exportKey(const std::shared_ptr<Key>& key,
                                                        Error* error) {
  if (!key) {
    setError(error, OVNKeychainErrorNullKey, "Key reference is NULL");
    return std::nullopt;
  }
  Data der = key->der();
  // Empty DER is the only sign of a failed export, so it is turned into a decode error instead of
  // being returned as data.
  if (der.empty()) {
    storeStatus(error, kc::errSecDecode, "SecItemExport failed");
    return std::nullopt;
  }
  return der;
}
