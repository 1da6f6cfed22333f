#pragma once

// Property lists embedded in a program as ELF sections, added before the program is signed (so
// the signature covers them): the information property list and the launchd property list that
// make a program a blessable helper tool. ovn-codesign embeds them (--info-plist,
// --launchd-plist).

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace platform::launchd {

inline constexpr const char* kInfoPlistSection = ".orv_info_plist";
inline constexpr const char* kLaunchdPlistSection = ".orv_launchd_plist";

// The section's property list of the ELF file at `path` (links not followed); nullopt when the
// file is not an ELF file, has no such section, or the section is not a property list.
std::optional<platform::foundation::Value> embeddedPropertyList(const std::string& path,
                                                                const std::string& section);
// The same, from the file's bytes.
std::optional<platform::foundation::Value> embeddedPropertyListInImage(const std::uint8_t* bytes,
                                                                       std::size_t size,
                                                                       const std::string& section);

// The running program's own embedded property list (/proc/self/exe).
std::optional<platform::foundation::Value> mainExecutablePropertyList(const std::string& section);

}  // namespace platform::launchd
