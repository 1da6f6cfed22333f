#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/keychain/Identity.h"

// One generic item of a keychain as an object: the item reference and its texts.
// Not thread-safe: one thread at a time, like the keychain classes.
class VLKKeychainItem {
 public:
  VLKKeychainItem(platform::keychain::ItemRef coreKeychainItem, std::string serviceName,
                  std::string userName, std::string password);

  const std::string& password() const { return password_; }
  const std::string& username() const { return username_; }
  const std::string& label() const { return label_; }
  const std::string& serviceName() const { return serviceName_; }
  const platform::keychain::ItemRef& coreKeychainItem() const { return item_; }

  // Ignored when blank or unchanged; the new text is kept only when the item took it.
  void setServiceName(const std::string& serviceName);
  void setLabel(const std::string& label);
  // NO for a blank user name; else writes the account and the password as one change.
  bool setUsername(const std::string& username, const std::string& password);
  // Writes one attribute as UTF-8 text, leaving the data alone.
  bool modifyAttributeWithTag(const std::string& tag, const std::string& value);

  // One attribute of an item: "invi", "port" and "ptcl" as a number read from 1, 2 or 4 bytes
  // (0 for another length), every other tag as text; nullopt without an item or attribute.
  static std::optional<platform::foundation::Value> getKeychainAttribute(
      const std::string& tag, const platform::keychain::ItemRef* item);

 private:
  platform::keychain::ItemRef item_;
  std::string serviceName_;
  std::string username_;
  std::string password_;
  std::string label_;
};
