#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/keychain/Item.h"
#include "platform/keychain/Status.h"

namespace platform::keychain {

// A program named by path that may use an item without asking.
class TrustedApplication {
 public:
  // errSecParam for an empty path, errSecItemNotFound when nothing is
  // at the path (a program that is not there cannot be trusted).
  static Status createFromPath(const std::string& path, std::shared_ptr<TrustedApplication>* out);
  const std::string& path() const { return path_; }

 private:
  explicit TrustedApplication(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The access object of an item: a description and the programs it trusts. The keychain records
// it with the item (attribute "acls"); the file itself is readable only by its owner, which is
// what keeps other programs out here.
class Access {
 public:
  static Status create(const std::string& description,
                       const std::vector<std::shared_ptr<TrustedApplication>>& trusted,
                       std::shared_ptr<Access>* out);
  const std::string& description() const { return description_; }
  const std::vector<std::string>& trustedApplications() const { return paths_; }

  // Records this access on an item.
  void applyTo(Item& item) const;
  // The trusted programs recorded on an item.
  static std::vector<std::string> trustedApplicationsOf(const Item& item);

 private:
  Access(std::string description, std::vector<std::string> paths)
      : description_(std::move(description)), paths_(std::move(paths)) {}
  std::string description_;
  std::vector<std::string> paths_;
};

}  // namespace platform::keychain
