/*
 * Registers, posts and removes distributed notifications on one shared center, and reads text out
 * of the notifications that arrive. The shorter overloads fill the omitted name, object or user
 * info with nullopt and call the fullest form of their family, which alone talks to the center.
 * Registration logs a failure and returns normally, whereas an exception from posting or removing
 * goes on to the caller.
 */
#include "ipc/OVNDistributedNotificationCenter.h"

#include <exception>

#include "foundation/OrvaneLogger.h"

using platform::notify::DistributedNotificationCenter;
using platform::notify::NSNotificationSuspensionBehavior;

namespace {

// Taken once when the class is first used; it follows the root prefix by itself.
DistributedNotificationCenter& center() {
  // The local static is initialised once even if threads race to the first call. If taking the
  // center throws, the next call tries again. In addObserver this call sits inside the try block,
  // so such a failure is logged there too.
  static DistributedNotificationCenter& defaultCenter =
      DistributedNotificationCenter::defaultCenter();
  return defaultCenter;
}

}  // namespace

void OVNDistributedNotificationCenter::addObserver(Observer observer, Selector selector,
                                                   const std::optional<std::string>& name) {
  addObserver(observer, std::move(selector), name, std::nullopt);
}

void OVNDistributedNotificationCenter::addObserver(Observer observer, Selector selector,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& object) {
  try {
    center().addObserver(observer, std::move(selector), name, object,
                         NSNotificationSuspensionBehavior::DeliverImmediately);
  } catch (const std::exception& e) {
    // Without its socket the process cannot hear anything; say so instead of failing the caller.
    OrvaneLogger::notification().error(
        "Cannot observe the distributed notification %{public}@: %{public}@",
        name.value_or("(any)"), e);
  }
}

void OVNDistributedNotificationCenter::postNotificationName(const std::string& name) {
  postNotificationName(name, std::nullopt, std::nullopt);
}

void OVNDistributedNotificationCenter::postNotificationName(
    const std::string& name, const std::optional<std::string>& object) {
  postNotificationName(name, object, std::nullopt);
}

void OVNDistributedNotificationCenter::postNotificationName(const std::string& name,
                                                            const UserInfo& userInfo) {
  postNotificationName(name, std::nullopt, userInfo);
}

void OVNDistributedNotificationCenter::postNotificationName(
    const std::string& name, const std::optional<std::string>& object,
    const std::optional<UserInfo>& userInfo) {
  // kPostOptions is fixed here, so a caller of any overload cannot choose a slower or narrower
  // delivery.
  center().postNotificationName(name, object, userInfo, kPostOptions);
}

void OVNDistributedNotificationCenter::removeObserver(Observer observer) {
  removeObserver(observer, std::nullopt, std::nullopt);
}

void OVNDistributedNotificationCenter::removeObserver(Observer observer,
                                                      const std::optional<std::string>& name) {
  removeObserver(observer, name, std::nullopt);
}

void OVNDistributedNotificationCenter::removeObserver(Observer observer,
                                                      const std::optional<std::string>& name,
                                                      const std::optional<std::string>& object) {
  // The pointer must be the one given to addObserver. It is only passed on as an identity and not
  // dereferenced here.
  center().removeObserver(observer, name, object);
}

std::optional<std::string> OVNDistributedNotificationCenter::userInfoString(
    const Notification& notification, std::string_view key) {
  // Three cases give nullopt: no user info, no such key, and a value that is not a string. A
  // number under the key therefore reads like an absent key, while an empty string is returned as
  // a string.
  if (!notification.userInfo) return std::nullopt;
  const platform::foundation::Value* value = notification.userInfo->find(key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}
