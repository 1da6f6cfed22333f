/*
 * Looks up an account by user id and treats an empty name as not found.
 */
#include "platform/sys/Users.h"

#include "platform/sys/Accounts.h"

namespace platform::sys {

std::optional<std::string> userNameForID(uid_t uid) {
  auto account = userForUid(uid);
  if (!account || account->name.empty()) return std::nullopt;
  return std::move(account->name);
}

}  // namespace platform::sys
