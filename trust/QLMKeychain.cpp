/*
 * Gives the inherited keychain operations a slot, file path and password of their own. The
 * password is not stored in the object: each call derives it again from the settings, the
 * machine's serial number and a hash of the keychain's path.
 */
#include "trust/QLMKeychain.h"

#include "foundation/NSString+Orvane.h"
#include "platform/sys/Paths.h"
#include "trust/KeychainSettings.h"
#include "trust/ZelKeychainPasswordGenerator.h"

// The instance is not destroyed at exit, so it stays usable while other statics are torn down.
QLMKeychain& QLMKeychain::shared() {
  static QLMKeychain& instance = *new QLMKeychain();
  return instance;
}

std::shared_ptr<platform::keychain::Keychain>* QLMKeychain::getKeychainPtr() { return &slot_; }

std::string QLMKeychain::getKeychainFilePath() const { return platform::sys::path(kKeychainPath); }

std::string QLMKeychain::getKeychainPassword() const { return getUniqueId(); }

std::string QLMKeychain::getUniqueId() {
  const KeychainSettings settings = KeychainSettings::load();
  const std::string pathHash = NSString::sha256Hash(kKeychainPath);
  // The parts and their order are fixed by keychains that already exist: any change yields another
  // password, which would not match theirs.
  const std::string text = constantText(settings.passwordConstant4) +
                           serialNumberText(ZelKeychainPasswordGenerator::machineSerialNumber()) +
                           pathHash.substr(0, 8);
  const std::string salt = pathHash.substr(16, 8);
  return NSString::sha256HashWithSalt(text, salt.data(), salt.size());
}
