#pragma once

// The dates of a file, as the file system keeps them.

#include <optional>
#include <string>

#include "platform/foundation/Date.h"

namespace platform::foundation {

// The creation (birth) time where the file system records it (statx STATX_BTIME), else the
// modification time; nothing when the file's status cannot be read. Links are not followed.
// Callers that use it for files written once (and never rewritten) get the same answer on
// every file system.
std::optional<Date> fileCreationDate(const std::string& path);

// The modification time; nothing when the status cannot be read. Links are not followed.
std::optional<Date> fileModificationDate(const std::string& path);

}  // namespace platform::foundation
