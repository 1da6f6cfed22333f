/*
 * Turns existing program paths into one newline-joined attribute on an item and splits that
 * attribute back into paths; the description stays in the Access object and is not written to the
 * item.
 */
#include "platform/keychain/Access.h"

#include <sys/stat.h>

#include <sstream>

namespace platform::keychain {

Status TrustedApplication::createFromPath(const std::string& path,
                                          std::shared_ptr<TrustedApplication>* out) {
  if (out) out->reset();
  if (path.empty()) return errSecParam;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errSecItemNotFound;
  if (out) out->reset(new TrustedApplication(path));
  return errSecSuccess;
}

Status Access::create(const std::string& description,
                      const std::vector<std::shared_ptr<TrustedApplication>>& trusted,
                      std::shared_ptr<Access>* out) {
  if (out) out->reset();
  std::vector<std::string> paths;
  for (const auto& app : trusted) {
    // One null entry fails the whole call, and out has already been reset, so no access with a
    // partial list is handed out.
    if (!app) return errSecParam;
    paths.push_back(app->path());
  }
  if (out) out->reset(new Access(description, std::move(paths)));
  return errSecSuccess;
}

void Access::applyTo(Item& item) const {
  std::string joined;
  for (const auto& p : paths_) joined += p + "\n";
  item.setText(attr::access, joined);
}

std::vector<std::string> Access::trustedApplicationsOf(const Item& item) {
  std::vector<std::string> out;
  // An item without the attribute reads as empty text and gives an empty list.
  std::istringstream in(item.text(attr::access).value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace platform::keychain
