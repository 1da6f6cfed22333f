#pragma once

#include "trust/VLKKeychain.h"

// The web-protection component's keychain "/Library/Orvane Anti-Virus/QuillmereSecure.keychain",
// with a password of its own; every operation of VLKKeychain is inherited.
class QLMKeychain : public VLKKeychain {
 public:
  static QLMKeychain& shared();

  std::shared_ptr<Keychain>* getKeychainPtr() override;
  std::string getKeychainFilePath() const override;
  std::string getKeychainPassword() const override;
  // Salted SHA-256 of the fourth constant, the serial number and the first eight characters of
  // the SHA-256 of the keychain's path, salted with the eight characters of that hash from its
  // seventeenth on. The path is the one the product names, not where the root prefix puts it, so
  // the password is the same under any root.
  static std::string getUniqueId();

  static constexpr const char* kKeychainPath =
      "/Library/Orvane Anti-Virus/QuillmereSecure.keychain";

 private:
  std::shared_ptr<Keychain> slot_;
};
