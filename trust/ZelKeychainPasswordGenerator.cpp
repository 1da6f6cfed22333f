/*
 * Derives keychain passwords and identifiers by hashing one text joined from the serial number and
 * constants in the settings. The settings are loaded again on each call. Equal inputs give equal
 * results, so changing the order of the parts or their number format would no longer yield the
 * password of an existing keychain.
 */
#include "trust/ZelKeychainPasswordGenerator.h"

#include <cstdio>

#include "foundation/NSString+Orvane.h"
#include "platform/sys/SystemInfo.h"
#include "trust/KeychainSettings.h"

std::string serialNumberText(const std::optional<std::string>& serialNumber) {
  return serialNumber.value_or("(null)");
}

std::string constantText(double constant) {
  char buffer[64];
  // 1.5 becomes "1.500000".
  std::snprintf(buffer, sizeof buffer, "%f", constant);
  return buffer;
}

std::optional<std::string> ZelKeychainPasswordGenerator::machineSerialNumber() {
  return platform::sys::serialNumber();
}

std::string ZelKeychainPasswordGenerator::generateKeychainPasswordForSerialNumber(
    const std::optional<std::string>& serialNumber) {
  const KeychainSettings settings = KeychainSettings::load();
  return NSString::sha256Hash(serialNumberText(serialNumber) +
                              constantText(settings.passwordConstant1) +
                              constantText(settings.passwordConstant2));
}

std::string ZelKeychainPasswordGenerator::generateKeychainPassword() {
  return generateKeychainPasswordForSerialNumber(machineSerialNumber()).substr(0, 12);
}

std::string ZelKeychainPasswordGenerator::getUniqueId(std::uint64_t number) {
  const KeychainSettings settings = KeychainSettings::load();
  const std::string text = constantText(settings.passwordConstant3) +
                           serialNumberText(machineSerialNumber()) + std::to_string(number);
  // The number enters twice: as decimal digits in the text and as raw bytes in the salt.
  return NSString::sha256HashWithSalt(text, &number, sizeof number);
}
