#pragma once

// Facts about the machine and the process, as the product asks for them. Files are read under the
// root prefix (platform/sys/Paths.h), so tests supply their own.

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::sys {

// ProductVersion / ProductName of <root>/System/Library/CoreServices/SystemVersion.plist (XML or
// binary). Empty when the file, the key or a text value is missing.
std::optional<std::string> osVersion();
std::optional<std::string> osName();

uid_t effectiveUserID();

// The host name; empty when the system cannot tell.
std::string hostName();

// Group id of the administrators: the group "admin" where it exists, else 80. Resolved once.
gid_t adminGroupID();

// The machine serial number: the DMI product serial, else the machine id. Each file is looked for
// under the root prefix first and then on the host; unreadable or blank files are skipped.
std::optional<std::string> serialNumber();

}  // namespace platform::sys
