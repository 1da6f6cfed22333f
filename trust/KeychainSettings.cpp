/*
 * Builds the keychain settings in two layers: a full set of defaults first, then the values found
 * in the settings file, written over them one field at a time. Because the defaults come first,
 * load() returns every field filled whatever the file holds.
 */
#include "trust/KeychainSettings.h"

#include "platform/foundation/PropertyList.h"
#include "platform/sys/Paths.h"

using platform::foundation::Value;

KeychainSettings KeychainSettings::defaults() {
  // The one table of built-in values; see the header.
  return KeychainSettings{
      .passwordConstant1 = 4817.902316,
      .passwordConstant2 = 0.618034,
      .passwordConstant3 = 73.119402,
      .passwordConstant4 = 2039.554871,
      .redirectSystemKeychainPath = "/Downloads/TestKeychain.keychain",
      .redirectSystemKeychainPassword = "lamp840",
  };
}

std::string KeychainSettings::filePath() {
  return platform::sys::path("/Library/Preferences/com.orvane.keychain.plist");
}

KeychainSettings KeychainSettings::load() {
  KeychainSettings settings = defaults();
  auto plist = platform::foundation::readPropertyListFile(filePath());
  // A file that cannot be read, or whose top level is not a dictionary, leaves the defaults as
  // they are.
  if (!plist || !plist->isDictionary()) return settings;
  // Both helpers write a field only when its key holds a value of the right type, so one bad entry
  // does not affect the others.
  auto real = [&](const char* key, double& field) {
    if (auto v = (*plist)[key].asDouble()) field = *v;
  };
  auto text = [&](const char* key, std::string& field) {
    if (const std::string* v = (*plist)[key].asString()) field = *v;
  };
  real(kPasswordConstant1, settings.passwordConstant1);
  real(kPasswordConstant2, settings.passwordConstant2);
  real(kPasswordConstant3, settings.passwordConstant3);
  real(kPasswordConstant4, settings.passwordConstant4);
  text(kRedirectSystemKeychainPath, settings.redirectSystemKeychainPath);
  text(kRedirectSystemKeychainPassword, settings.redirectSystemKeychainPassword);
  return settings;
}
