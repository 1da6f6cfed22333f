#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/keychain/Certificate.h"
#include "platform/keychain/Key.h"
#include "platform/keychain/Keychain.h"

// General keychain access: the user's and the system's default keychains and keychain files of
// the caller's choosing; certificates, their trust settings and keys in them. In redirect mode a
// keychain file stands in for the system keychain. Stateless but for the redirect settings,
// which are process-wide and set before first use; any thread may call.
class OVNKeychain {
 public:
  using Error = platform::foundation::Error;
  using Data = platform::foundation::Data;
  using Dictionary = platform::foundation::Value::Dictionary;
  using KeychainRef = std::shared_ptr<platform::keychain::Keychain>;
  using Certificate = platform::keychain::Certificate;
  using Key = platform::keychain::Key;

  // Locations of getKeychain.
  static constexpr std::int32_t kUserKeychain = 1;
  static constexpr std::int32_t kSystemKeychain = 2;
  static constexpr std::int32_t kCustomKeychain = 3;

  static void setRedirectSystemMode(const std::optional<std::string>& path,
                                    const std::optional<std::string>& password);
  // The stored path through verifyPath, else the setting "RedirectSystemKeychainPath" (default
  // "/Downloads/TestKeychain.keychain") under the root prefix.
  static std::string getRedirectSystemKeychainFilePath();
  // The stored password, else the setting "RedirectSystemKeychainPassword".
  static std::string getRedirectSystemKeychainPassword();
  static bool isRedirectSystemMode();
  // Redirect mode stays on for the process; tests start each case afresh with this.
  static void resetRedirectSystemModeForTesting();
  // The path when its parent folder exists, else the user's home folder (under the root prefix)
  // with the path appended as it is.
  static std::string verifyPath(const std::string& path);

  static KeychainRef getKeychain(std::int32_t location, Error* error);
  // Creates the file, or opens and unlocks an existing one with the password.
  static KeychainRef createKeychain(const std::string& path, const std::string& password,
                                    Error* error);
  static KeychainRef isKeychainAccessible(const std::optional<std::string>& path,
                                          const std::optional<std::string>& password, Error* error);
  static KeychainRef getCustomKeychain(const std::optional<std::string>& path,
                                       const std::optional<std::string>& password, Error* error);
  static bool deleteCustomKeychain(const std::optional<std::string>& path,
                                   const std::optional<std::string>& password, Error* error);

  static bool addToCustomKeychainDERCertificate(const std::optional<std::string>& path,
                                                const std::optional<std::string>& password,
                                                const Data& der, Error* error);
  static std::optional<std::vector<Data>> getAllCertificatesFromCustomKeychain(
      const std::optional<std::string>& path, const std::optional<std::string>& password,
      Error* error);
  // The certificate made from the data whenever the data is one, added or not (see the error).
  static std::shared_ptr<Certificate> addToKeychainDERCertificate(std::int32_t location,
                                                                  const Data& der, Error* error);
  static std::optional<Data> getCertificateDataBySubjectNameMatching(
      std::int32_t location, const std::optional<std::string>& name, Error* error);
  static std::shared_ptr<Certificate> getCertificateRefBySubjectNameMatching(
      std::int32_t location, const std::optional<std::string>& name, Error* error);
  static bool deleteCertificateBySubjectNameMatching(std::int32_t location,
                                                     const std::optional<std::string>& name,
                                                     Error* error);
  // The administrator-domain trust settings of the named certificate.
  static std::optional<platform::foundation::Value::Array> isRootCATrusted(
      std::int32_t location, const std::optional<std::string>& name, Error* error);
  static bool setCertificateTrust(const std::shared_ptr<Certificate>& certificate, bool trusted,
                                  Error* error);
  static bool setCertificateTrustBySubjectNameMatching(std::int32_t location,
                                                       const std::optional<std::string>& name,
                                                       bool trusted, Error* error);
  static bool deleteCertificateWithSubjectInfo(std::int32_t location, const Dictionary& subjectInfo,
                                               const std::optional<std::string>& serialNumber,
                                               Error* error);
  static bool deleteCertificateWithSubjectInfoAndSerialNumber(
      const KeychainRef& keychain, const Dictionary& subjectInfo,
      const std::optional<std::string>& serialNumber, Error* error);

  // A new private key, not stored (the platform's "not permanent" key); RSA of the size (2048
  // for 0) or an elliptic-curve key of the size (256 for 0 or above 512).
  static std::shared_ptr<Key> createKey(const std::optional<std::string>& tag, bool isRSA,
                                        std::int32_t bitSize, std::int32_t location,
                                        const std::optional<std::string>& label, Error* error);
  static std::shared_ptr<Key> getKey(const std::optional<std::string>& tag, std::int32_t location,
                                     Error* error);
  static bool deleteKey(const std::optional<std::string>& tag, std::int32_t location, Error* error);
  // SubjectPublicKeyInfo DER of a public key, PKCS#8 DER of a private key.
  static std::optional<Data> exportKey(const std::shared_ptr<Key>& key, Error* error);

  static bool setError(Error* error, std::int64_t code, const std::string& message);
};
