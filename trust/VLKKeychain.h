#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/keychain/Access.h"
#include "platform/keychain/Certificate.h"
#include "platform/keychain/Identity.h"
#include "platform/keychain/Key.h"
#include "platform/keychain/Keychain.h"
#include "trust/VLKKeychainItem.h"

// The product's private keychain "/Library/Orvane Anti-Virus/OrvaneSecure.keychain": generic
// data and service items, certificates, key pairs and certificate requests.
//
// The class methods of the design live on a class object: `VLKKeychain::shared()` for this class,
// `QLMKeychain::shared()` for the web-protection keychain, which overrides the four hooks
// (getKeychainPtr, getKeychainFilePath, getKeychainPassword and so getKeychain). Every operation
// opens the file afresh (creating it when missing) and unlocks it. Nothing is locked: callers use
// one class object from one thread at a time. Tests may make fresh class objects.
class VLKKeychain {
 public:
  using Error = platform::foundation::Error;
  using Data = platform::foundation::Data;
  using Value = platform::foundation::Value;
  using Dictionary = platform::foundation::Value::Dictionary;
  using Keychain = platform::keychain::Keychain;
  using Certificate = platform::keychain::Certificate;
  using Key = platform::keychain::Key;
  using Identity = platform::keychain::Identity;
  using Pause = std::function<void(std::chrono::microseconds)>;

  static VLKKeychain& shared();

  VLKKeychain();
  virtual ~VLKKeychain();
  VLKKeychain(const VLKKeychain&) = delete;
  VLKKeychain& operator=(const VLKKeychain&) = delete;

  // Hooks of a keychain class.
  virtual std::shared_ptr<Keychain>* getKeychainPtr();
  std::shared_ptr<Keychain> getKeychain();
  // The file under the root prefix.
  virtual std::string getKeychainFilePath() const;
  virtual std::string getKeychainPassword() const;

  // The pauses around adding and finding service items (real sleeps unless a test sets another).
  void setPause(Pause pause) { pause_ = std::move(pause); }

  // --- The keychain and its generic items.
  bool isKeychainAccessible(Error* error);
  void closeKeychain();
  bool deleteKeychain();
  std::shared_ptr<platform::keychain::Access> createAccessForService(const std::string& service,
                                                                     Error* error);
  // NO when there is no out-parameter; else stores an error of this domain and answers YES.
  static bool setError(Error* error, std::int64_t code, const std::string& message);

  bool setData(const std::optional<Data>& data, const std::optional<std::string>& key,
               Error* error);
  std::optional<Data> dataForKey(const std::optional<std::string>& key, Error* error);
  bool removeKey(const std::optional<std::string>& key, Error* error);
  std::shared_ptr<VLKKeychainItem> addItemForService(const std::optional<std::string>& service,
                                                     const std::optional<std::string>& username,
                                                     const std::optional<std::string>& password,
                                                     const std::optional<std::string>& description,
                                                     Error* error);
  std::shared_ptr<VLKKeychainItem> itemForService(const std::optional<std::string>& service,
                                                  const std::optional<std::string>& username,
                                                  Error* error);

  // --- Certificates.
  static std::shared_ptr<Certificate> createFromPEMCertificate(
      const std::optional<std::string>& pem, Error* error);
  // The DER and PEM forms add to the private keychain, whichever class object they are called on.
  bool addToKeychainDERCertificate(const Data& der, Error* error);
  bool addToKeychainPEMCertificate(const std::optional<std::string>& pem, Error* error);
  bool addToKeychainCertificate(const std::shared_ptr<Certificate>& certificate, Error* error);
  // The public key with PEM armour, as bytes; nullopt without a certificate (no error) or on
  // failure.
  static std::optional<Data> getPublicKeyDataFromCertificate(
      const std::shared_ptr<Certificate>& certificate, Error* error);
  std::shared_ptr<Certificate> findCertificateWithSubjectInfo(const Dictionary& subjectInfo,
                                                              Error* error);
  std::optional<std::vector<std::shared_ptr<Certificate>>> findCertificatesWithSubjectInfo(
      const Dictionary& subjectInfo, Error* error);
  std::optional<std::vector<std::shared_ptr<Certificate>>> findCertificatesWithSubjectsInfo(
      const std::vector<Dictionary>& subjectsInfo, Error* error);
  std::shared_ptr<Certificate> findCertificateWithSubjectInfoAndSerialNumber(
      const Dictionary& subjectInfo, const std::optional<std::string>& serial, Error* error);
  std::optional<std::vector<Data>> findCertificatesWithSubjectNameMatching(
      const std::optional<std::string>& name, Error* error);
  bool deleteCertificateWithSubjectInfo(const Dictionary& subjectInfo, Error* error);
  bool deleteCertificateWithSubjectInfoAndSerialNumber(const Dictionary& subjectInfo,
                                                       const std::optional<std::string>& serial,
                                                       Error* error);
  bool deleteCertificateBySubjectNameMatching(const std::optional<std::string>& name, Error* error);
  std::optional<std::vector<std::shared_ptr<Identity>>> identityCreateWithCertificate(
      const Dictionary& subjectInfo, Error* error);
  std::optional<std::vector<Data>> getAllCertificates(Error* error);

  // --- Key pairs, tagged keys and certificate requests.
  // Key labels start with this prefix; the request's common name replaces it with
  // "com.orvane.tovel.".
  static constexpr const char* kKeyLabelPrefix = "com.orvane.tovel.key.";
  std::optional<Data> createCertificateSigningRequestWithKeyLabel(const std::string& label,
                                                                  Error* error);
  std::optional<std::string> csrInPEMFormatWithKeyLabel(const std::string& label, Error* error);
  // A new RSA-2048 pair stored in `store` under the label; both keys handed out.
  bool generatePrivateKey(std::shared_ptr<Key>* privateKey, std::shared_ptr<Key>* publicKey,
                          const std::string& label, Keychain& store, Error* error);
  // Replaces the application label of the private key labelled `label` (with its zero byte)
  // by the digest of `key`'s public half.
  bool setPubKeyHash(const Key& key, const Data& label, Keychain& store, Error* error);
  // The key material of a keychain key, free of its item.
  bool convertRefKey(const std::shared_ptr<Key>& refKey, std::shared_ptr<Key>* rawKey,
                     Error* error);
  // SubjectPublicKeyInfo DER of the newest RSA-2048 public key of the label.
  std::optional<Data> getPublicKeyDataForKeyLabel(const std::string& label, Error* error);
  bool deleteKeyPairWithKeyLabel(const std::string& label, Error* error);
  bool addToKeychainKey(const std::shared_ptr<Key>& key, const std::string& name, Error* error);
  std::shared_ptr<Key> findKeyWithTag(const std::optional<std::string>& tag, Error* error);
  bool deleteKeyWithTag(const std::optional<std::string>& tag, Error* error);

 protected:
  void pause(std::chrono::microseconds duration) const;
  // Stores the error and logs "<message>; error: <error>" in the keychain category.
  static void fail(Error* error, std::int64_t code, const std::string& message);

 private:
  // Adds a certificate just made from DER or PEM (null when that failed) to the shared keychain.
  static bool addMadeCertificate(const std::shared_ptr<Certificate>& certificate, Error* error);

  std::shared_ptr<Keychain> slot_;
  Pause pause_;
};
