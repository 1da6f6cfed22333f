#pragma once

// Whether a tamper-protection password lets an installation over an installed product go on:
// which component of the installed product guards the machine (the self-defence component or the
// anti-virus component), its stored hash, and the comparison. Reads the product information file,
// the product's private keychain and the anti-virus preferences, all under the root prefix.
// The password is never logged.

#include <optional>
#include <string>

class VLKKeychain;

inline constexpr const char* kOVNProductInfoPath = "/Library/Orvane Anti-Virus/product-info.plist";
inline constexpr const char* kOVNZelPreferencesPath = "/Library/Preferences/com.orvane.zel.plist";
inline constexpr const char* kOVNDMWProductIdentifier = "2B7E5A91-C3D4-4F60-8E17-95A0D2C6B4E3";

class OVNTamperProtection {
 public:
  OVNTamperProtection() = delete;

  static bool checkTamperPassword(const std::optional<std::string>& password);
  // "dmw-tp1:<Base64 salt of 16 bytes>:<Base64 PBKDF2-HMAC-SHA-512, 8192 rounds, 40 bytes>".
  static bool checkDMWTamperPassword(const std::optional<std::string>& password,
                                     const std::optional<std::string>& hash);
  // 40 upper-case hexadecimal digits of SHA-1 over the password in UTF-16LE.
  static bool checkZelTamperPassword(const std::optional<std::string>& password,
                                     const std::optional<std::string>& hash);
  static bool isTamperProtectionEnabled();

  // The keychain to read (default: VLKKeychain::shared()); null restores the default.
  static void setKeychainForTesting(VLKKeychain* keychain);
};
