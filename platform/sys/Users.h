#pragma once

// The system's user database.

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::sys {

// The account name of `uid` (re-entrant lookup); nullopt when the lookup fails or finds no user.
std::optional<std::string> userNameForID(uid_t uid);

}  // namespace platform::sys
