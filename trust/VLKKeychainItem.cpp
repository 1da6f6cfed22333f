/*
 * Keeps cached texts of a keychain item in step with the stored item. The setters write through
 * the item's keychain first and change a cached member only after errSecSuccess, so a failed write
 * leaves the old text in place. The static attribute reader works apart from this: it reads the
 * item it is given and leaves the cached members alone.
 */
#include "trust/VLKKeychainItem.h"

#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneLogger.h"

namespace kc = platform::keychain;
using platform::foundation::Value;

VLKKeychainItem::VLKKeychainItem(kc::ItemRef coreKeychainItem, std::string serviceName,
                                 std::string userName, std::string password)
    : item_(std::move(coreKeychainItem)),
      serviceName_(std::move(serviceName)),
      username_(std::move(userName)),
      password_(std::move(password)) {}

void VLKKeychainItem::setServiceName(const std::string& serviceName) {
  if (NSString::isNilOrWhiteSpace(serviceName) || serviceName == serviceName_) return;
  if (modifyAttributeWithTag(kc::attr::service, serviceName)) serviceName_ = serviceName;
}

void VLKKeychainItem::setLabel(const std::string& label) {
  // The constructor takes no label, so label_ starts empty and the first non-blank label is
  // written even if the item already carries the same one.
  if (NSString::isNilOrWhiteSpace(label) || label == label_) return;
  if (modifyAttributeWithTag(kc::attr::label, label)) label_ = label;
}

bool VLKKeychainItem::setUsername(const std::string& username, const std::string& password) {
  if (NSString::isNilOrWhiteSpace(username) || !item_.keychain) return false;
  if (item_.keychain->updateItem(item_.id, {{kc::attr::account, kc::toData(username)}},
                                 kc::toData(password)) != kc::errSecSuccess) {
    return false;
  }
  username_ = username;
  password_ = password;
  return true;
}

bool VLKKeychainItem::modifyAttributeWithTag(const std::string& tag, const std::string& value) {
  if (!item_.keychain) return false;
  return item_.keychain->updateItem(item_.id, {{tag, kc::toData(value)}}, std::nullopt) ==
         kc::errSecSuccess;
}

std::optional<Value> VLKKeychainItem::getKeychainAttribute(const std::string& tag,
                                                           const kc::ItemRef* item) {
  if (!item) return std::nullopt;
  kc::Item read;
  if (item->read(&read) != kc::errSecSuccess) return std::nullopt;
  auto bytes = read.attribute(tag);
  if (!bytes) return std::nullopt;
  if (tag == "invi" || tag == "port" || tag == "ptcl") {
    std::uint32_t number = 0;
    if (bytes->size() == 1 || bytes->size() == 2 || bytes->size() == 4) {
      // The first byte is the most significant: 01 BB gives (1 << 8) | 0xBB = 443.
      for (std::uint8_t b : *bytes) number = (number << 8) | b;
    } else {
      OrvaneLogger::keychain().error("Unexpected integer format in keychain item.");
    }
    // A length such as 3 is logged and still returns a Value holding 0, not nullopt.
    return Value(number);
  }
  return Value(kc::toString(*bytes));
}
