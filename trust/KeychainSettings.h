#pragma once

#include <string>

namespace platform::foundation {
class Value;
}

// Installation settings of the keychains, read from the property list
// "/Library/Preferences/com.orvane.keychain.plist" (under the root prefix) every time they are
// asked for, each key falling back to its default when the file or the key is missing or of
// another type. Nothing secret is written in code elsewhere: the defaults below are the only
// place, and they are the values that every installed program has used so far, so that files
// made by earlier installations still open (see docs/keychain.md).
struct KeychainSettings {
  // Mixed into the private keychains' passwords.
  double passwordConstant1;
  double passwordConstant2;
  double passwordConstant3;
  double passwordConstant4;
  // The keychain file and password that stand in for the system keychain in redirect mode.
  std::string redirectSystemKeychainPath;
  std::string redirectSystemKeychainPassword;

  static KeychainSettings defaults();
  static KeychainSettings load();
  static std::string filePath();

  // Keys of the settings file.
  static constexpr const char* kPasswordConstant1 = "PasswordConstant1";
  static constexpr const char* kPasswordConstant2 = "PasswordConstant2";
  static constexpr const char* kPasswordConstant3 = "PasswordConstant3";
  static constexpr const char* kPasswordConstant4 = "PasswordConstant4";
  static constexpr const char* kRedirectSystemKeychainPath = "RedirectSystemKeychainPath";
  static constexpr const char* kRedirectSystemKeychainPassword = "RedirectSystemKeychainPassword";
};
