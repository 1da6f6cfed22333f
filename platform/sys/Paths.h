#pragma once

// The root prefix: every absolute system path the product names is resolved under one root
// folder, so that tests and demos run the whole system inside a temporary tree.

#include <optional>
#include <string>
#include <string_view>

namespace platform::sys {

// Environment variable that holds the root folder; unset or empty means "/".
inline constexpr const char* kRootEnvironmentVariable = "ORV_ROOT";

// The active root folder, absolute, without a trailing slash unless it is "/". The testing
// override wins over the environment, which is read on every call.
std::string root();

// Replaces the root for this process (nullopt drops the override and falls back to ORV_ROOT).
void setRootForTesting(std::optional<std::string> root);

// Puts the root in front of an absolute path ("/Library/X" -> "<root>/Library/X"). The path is
// normalised lexically first, so ".." can never climb out of the root. A relative (or empty) path
// names no system location and is returned unchanged. Apply it once: the result is a host path.
std::string path(std::string_view absolutePath);

// path("/var/run/orvane"), created with its parents on first use (mode 0755). Throws
// std::filesystem::filesystem_error when the folder cannot be made.
std::string runtimeDirectory();

}  // namespace platform::sys
