/*
 * Decides whether the consumer edition is installed by comparing identifiers in two property
 * lists. One answer is cached under a mutex, the other is worked out from the file on each call. A
 * list that cannot be read, or lacks the expected value, counts as "no".
 */
#include "foundation/OVNProductInfo.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/foundation/PropertyList.h"
#include "platform/sys/Paths.h"

namespace {

using platform::foundation::Value;

std::mutex cacheMutex;
std::optional<bool> cachedIsOrvaneKinfold;

std::optional<Value> readList(const char* path) {
  return platform::foundation::readPropertyListFile(platform::sys::path(path));
}

bool readIsOrvaneKinfold() {
  const auto list = readList(OVNProductInfo::kProductInfoPath);
  if (!list) return false;
  const std::string* product = (*list)[OVNProductInfo::kProductKey].asString();
  // The pointer is null when the entry is not text, so it is tested before the comparison.
  return product && *product == OVNProductInfo::kKinfoldProductIdentifier;
}

}  // namespace

bool OVNProductInfo::isOrvaneKinfold() {
  std::lock_guard lock(cacheMutex);
  // The lock is held during the read, so simultaneous first callers cause one read. A "no" from an
  // unreadable list is kept too, until the reset.
  if (!cachedIsOrvaneKinfold) cachedIsOrvaneKinfold = readIsOrvaneKinfold();
  return *cachedIsOrvaneKinfold;
}

bool OVNProductInfo::isKinfoldEdition() {
  const auto list = readList(kAutoUpdatePath);
  if (!list) return false;
  const Value::Array* guids = (*list)[kGUIDsKey].asArray();
  if (!guids) return false;
  // Entries that are not text are passed over, and one match among the others is enough.
  return std::any_of(guids->begin(), guids->end(), [](const Value& guid) {
    const std::string* text = guid.asString();
    return text && *text == kKinfoldSubscriptionIdentifier;
  });
}

void OVNProductInfo::resetIsOrvaneKinfoldTo(std::optional<bool> value) {
  std::lock_guard lock(cacheMutex);
  cachedIsOrvaneKinfold = value;
}

bool OVNProductInfoIsOrvaneKinfold() { return OVNProductInfo::isOrvaneKinfold(); }
