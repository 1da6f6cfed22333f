#pragma once

// Names, paths and error codes of the privileged helper tool and of its client.

#include <cstdint>

// The service name, launchd label and Mach service of the helper tool.
inline constexpr const char* kOVNHelperToolServiceName = "com.orvane.quarnel.Installer.HelperTool";
// The helper's own launchd property list and executable (product paths, under the root prefix).
inline constexpr const char* kOVNHelperToolLaunchdPlistFolder = "/Library/LaunchDaemons/";
inline constexpr const char* kOVNHelperToolExecutableFolder = "/Library/PrivilegedHelperTools/";

inline constexpr const char* kOVNInstallerErrorDomain = "com.orvane.installer";
inline constexpr std::int64_t kOVNInstallerErrorGeneric = 1;
inline constexpr std::int64_t kOVNInstallerErrorSignature = 5;
// NSCocoaErrorDomain codes the launch request uses.
inline constexpr std::int64_t kOVNCocoaNoSuchFileError = 4;
inline constexpr std::int64_t kOVNCocoaValidationError = 2048;

// The launchable programs and their paths inside a bundle.
inline constexpr const char* kOVNKestrunName = "Kestrun";
inline constexpr const char* kOVNKestrunPath = "Contents/MacOS/tools/Kestrun";
inline constexpr const char* kOVNInstallerAppName = "Orvane Installer";
inline constexpr const char* kOVNInstallerAppPath = "Contents/MacOS/Orvane Installer";
inline constexpr const char* kOVNBootstrapHelperName = "com.orvane.bootstrap.helper";
inline constexpr const char* kOVNBootstrapHelperPath =
    "Contents/MacOS/tools/com.orvane.bootstrap.helper";

// The launch request's limits: fewer than 30 arguments, each at most 1024 characters.
inline constexpr std::size_t kOVNMaximumArgumentCount = 29;
inline constexpr std::size_t kOVNMaximumArgumentLength = 1024;

// The tool the helper and the broker installer run for launchd (product path).
inline constexpr const char* kOVNLaunchctlPath = "/bin/launchctl";
