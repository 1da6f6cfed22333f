/*
 * Decides whether a password may pass the tamper protection of the installed product, and whether
 * that protection is on. Both questions take the same route: product information first, then the
 * keychain if the product identifier matches, and otherwise the anti-virus preferences. The route
 * picks the stored hash and with it the comparison, salted PBKDF2 for the keychain hash and SHA-1
 * for the preferences hash. The only shared state is the replaceable keychain pointer; the
 * property lists and keychain items are read anew on every call.
 */
#include "Shared/OVNTamperProtection.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstdio>

#include "foundation/NSData+Orvane.h"
#include "foundation/NSDictionary+Orvane.h"
#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/PropertyList.h"
#include "platform/sys/Paths.h"
#include "trust/VLKKeychain.h"

namespace {

using platform::foundation::Error;
using platform::foundation::Value;
using Dictionary = Value::Dictionary;

// These four values belong to the stored hash format. With another round count or key length,
// hashes already stored would no longer match their passwords.
constexpr const char* kDMWTag = "dmw-tp1";
constexpr int kDMWRounds = 8192;
constexpr std::size_t kDMWKeyLength = 40;
constexpr std::size_t kDMWSaltLength = 16;

#define TAMPER_LOG(tag, format, ...)                                                  \
  OrvaneDiagnostics(tag, "[%s:%u] " format, orvane_diagnostics_srcbasename(__FILE__), \
                    static_cast<unsigned>(__LINE__) __VA_OPT__(, ) __VA_ARGS__)

// Not owned: whoever sets it must keep the keychain alive until it is replaced or reset to null.
std::atomic<VLKKeychain*> keychainOverride{nullptr};

VLKKeychain& keychain() {
  // Loaded once, so the null test and the dereference see the same pointer even if another thread
  // changes the override in between.
  VLKKeychain* chosen = keychainOverride.load();
  return chosen ? *chosen : VLKKeychain::shared();
}

// A dictionary property list with at least one entry, or nothing.
std::optional<Dictionary> readDictionary(const char* productPath) {
  auto plist = platform::foundation::readPropertyListFile(platform::sys::path(productPath));
  // An unreadable file, a list of another type and an empty dictionary all look the same to the
  // callers.
  if (!plist || !plist->isDictionary() || plist->asDictionary()->empty()) return std::nullopt;
  return *plist->asDictionary();
}

// The string archived in a keychain item. `found` tells whether the item could be read at all;
// an item whose archive does not hold a string is logged and answers nothing.
std::optional<std::string> keychainString(const std::string& key, bool& found) {
  Error error("", 0);
  auto data = keychain().dataForKey(key, &error);
  // Set before any decoding, so a readable item with unusable content gives found = true and no
  // string. Callers need the difference: only an item that could not be read sends them on to the
  // preferences.
  found = data.has_value();
  if (!data) {
    TAMPER_LOG("dmw tamper",
               "Failed to retrieve data associated with key: '%@' from the Orvane keychain; "
               "error: %@",
               key, error.description());
    return std::nullopt;
  }
  Error decodeError("", 0);
  // The decoder is given NSString as the one allowed class; the type is still checked afterwards.
  auto value = platform::foundation::unarchivedObjectOfClasses(
      platform::foundation::AllowedClasses{"NSString"}, *data, &decodeError);
  if (!value || !value->isString()) {
    TAMPER_LOG("dmw tamper",
               "Failed to retrieve data associated with key: '%@' from the Orvane keychain; "
               "error: %@",
               key, decodeError.description());
    return std::nullopt;
  }
  return *value->asString();
}

// A missing entry and one that is not a string both become an empty string, which cannot equal the
// product identifier.
std::string optionalString(const Dictionary& dictionary, const char* key) {
  const Value* value = dictionary.find(key);
  return value && value->isString() ? *value->asString() : std::string();
}

}  // namespace

bool OVNTamperProtection::checkTamperPassword(const std::optional<std::string>& password) {
  auto productInfo = readDictionary(kOVNProductInfoPath);
  // Comes before the identifier test, so for such a product neither the keychain nor the
  // preferences are consulted.
  if (productInfo && productInfo->contains("KinfoldVersion")) {
    TAMPER_LOG("tamper", "is skipped for kinfold product");
    return true;
  }
  if (!productInfo) {
    TAMPER_LOG("tamper", "Unable to retrieve the product info");
    return true;
  }
  if (optionalString(*productInfo, "Product") == kOVNDMWProductIdentifier) {
    bool found = false;
    auto enabled = keychainString("DMWEnabled", found);
    if (found) {
      if (NSString::boolValueFor(enabled)) {
        bool hashFound = false;
        auto hash = keychainString("DMWPassword", hashFound);
        // Protection is on but its hash cannot be read, so the password is refused. A hash item
        // that is readable but holds no string arrives as an empty optional and is refused in
        // checkDMWTamperPassword.
        if (!hashFound) return false;
        return checkDMWTamperPassword(password, hash);
      }
      TAMPER_LOG("dmw tamper", "Orvane Dunmarrow tamper protection disabled");
      return true;
    }
  }
  // Reached when the identifier differs, or when it matches but "DMWEnabled" could not be read
  // from the keychain.
  auto preferences = readDictionary(kOVNZelPreferencesPath);
  if (!preferences) {
    TAMPER_LOG("zel tamper", "Unable to retrieve the ZELE Common preferences");
    return true;
  }
  if (NSDictionary::boolValueForKey(*preferences, "TamperProtectionEnabled"))
    return checkZelTamperPassword(password, optionalString(*preferences, "TamperProtectionHash"));
  TAMPER_LOG("zel tamper", "Orvane tamper protection disabled");
  return true;
}

bool OVNTamperProtection::checkDMWTamperPassword(const std::optional<std::string>& password,
                                                 const std::optional<std::string>& hash) {
  if (NSString::isNilOrWhiteSpace(password)) {
    TAMPER_LOG("tamper", "Malformed tamper password");
    return false;
  }
  if (NSString::isNilOrWhiteSpace(hash)) {
    TAMPER_LOG("dmw tamper", "Malformed Orvane Dunmarrow password hash");
    return false;
  }
  std::vector<std::string> fields;
  // Splits at each colon and keeps empty fields, so "dmw-tp1:a:b:" gives four fields and fails the
  // count below, while "dmw-tp1::b" gives three and fails the test for an empty salt. In the last
  // round `end` is npos, which makes substr take the rest of the text.
  for (std::size_t start = 0;;) {
    auto end = hash->find(':', start);
    fields.push_back(hash->substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (fields.size() != 3 || fields[0] != kDMWTag || fields[1].empty() || fields[2].empty()) {
    TAMPER_LOG("dmw tamper", "Malformed Orvane Dunmarrow password hash");
    return false;
  }
  const auto salt = NSData::dataFromBase64String(fields[1]);
  // The decoded length is tested, not the Base64 text: 16 bytes are 24 characters with padding.
  if (salt.size() != kDMWSaltLength) {
    TAMPER_LOG("dmw tamper",
               "Failed to create the salt byte values of Orvane Dunmarrow password hash");
    return false;
  }
  platform::foundation::Data key(kDMWKeyLength);
  // OpenSSL returns 1 on success; with any other result the key buffer must not be used.
  if (PKCS5_PBKDF2_HMAC(password->data(), static_cast<int>(password->size()), salt.data(),
                        static_cast<int>(salt.size()), kDMWRounds, EVP_sha512(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    TAMPER_LOG("dmw tamper", "Failed to derive a key from the specified password");
    return false;
  }
  const std::string encoded = NSData::base64EncodedString(key);
  if (encoded.empty()) {
    TAMPER_LOG("dmw tamper", "Failed to create the password hash");
    return false;
  }
  // Compares encoded text, not bytes, so the stored field must be spelled exactly as
  // base64EncodedString writes the 40 bytes.
  return fields[2] == encoded;
}

bool OVNTamperProtection::checkZelTamperPassword(const std::optional<std::string>& password,
                                                 const std::optional<std::string>& hash) {
  // A missing password is logged as malformed; a blank one is refused below without a log line.
  if (!password) {
    TAMPER_LOG("tamper", "Malformed tamper password");
    return false;
  }
  if (NSString::isNilOrWhiteSpace(password)) return false;
  if (NSString::isNilOrWhiteSpace(hash)) {
    TAMPER_LOG("zel tamper", "Malformed password hash");
    return false;
  }
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(*password);
  std::string utf16le;
  utf16le.reserve(static_cast<std::size_t>(text.length()) * 2);
  // Writes the low byte of each code unit first, whatever the byte order of the machine: "A"
  // becomes 41 00. A character outside the basic plane is two code units and so gives four bytes.
  for (int32_t i = 0; i < text.length(); ++i) {
    const char16_t unit = text.charAt(i);
    utf16le.push_back(static_cast<char>(unit & 0xFF));
    utf16le.push_back(static_cast<char>(unit >> 8));
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(utf16le.data()), utf16le.size(), digest);
  char hex[2 * SHA_DIGEST_LENGTH + 1];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands at index 40, the final byte of the 41-byte buffer. The digits are upper case,
  // so a stored hash in lower case does not match.
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  return *hash == hex;
}

// Follows the same order of sources as checkTamperPassword but needs no password. Product
// information or preferences that cannot be read count as protection being off.
bool OVNTamperProtection::isTamperProtectionEnabled() {
  auto productInfo = readDictionary(kOVNProductInfoPath);
  if (!productInfo) {
    TAMPER_LOG("tamper", "Unable to retrieve the product info");
    return false;
  }
  if (optionalString(*productInfo, "Product") == kOVNDMWProductIdentifier) {
    bool found = false;
    auto enabled = keychainString("DMWEnabled", found);
    if (found) {
      const bool on = NSString::boolValueFor(enabled);
      TAMPER_LOG("dmw tamper", "Orvane Dunmarrow tamper protection %@",
                 std::string(on ? "enabled" : "disabled"));
      return on;
    }
  }
  auto preferences = readDictionary(kOVNZelPreferencesPath);
  if (!preferences) {
    TAMPER_LOG("zel tamper", "Unable to retrieve the ZELE Common preferences");
    return false;
  }
  const bool on = NSDictionary::boolValueForKey(*preferences, "TamperProtectionEnabled");
  TAMPER_LOG("zel tamper", "Orvane tamper protection %@", std::string(on ? "enabled" : "disabled"));
  return on;
}

void OVNTamperProtection::setKeychainForTesting(VLKKeychain* keychain) {
  keychainOverride.store(keychain);
}
