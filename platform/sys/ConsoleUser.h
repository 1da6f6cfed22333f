#pragma once

// The user at the console: the user of logind's active session on seat0, as logind records it
// under /run/systemd (read under the root prefix). None when the seat has no active session, when
// that session is a greeter's (nobody has logged in yet), or when the records cannot be read.

#include <optional>
#include <string>

namespace platform::sys {

std::optional<std::string> consoleUser();

}  // namespace platform::sys
