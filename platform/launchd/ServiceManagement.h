#pragma once

// Job blessing: installs a privileged helper tool that the calling application carries in its
// bundle (Contents/Library/LaunchServices/<label>) into the system launchd domain. The job
// supervisor does the work and the checks (docs/launchd.md):
// - the caller runs as root and its authorisation holds kSMRightBlessPrivilegedHelper;
// - the caller's running process meets one of the helper's SMAuthorizedClients requirements
//   (the helper's embedded information property list), checked through its audit token;
// - the helper, taken from the caller's own bundle (found from the caller's running executable,
//   never from the request), is signed and meets the bundle's SMPrivilegedExecutables entry for
//   the label, and its embedded property lists name the label.
// It is then copied to "/Library/PrivilegedHelperTools/<label>" (root, 0544), described in
// "/Library/LaunchDaemons/<label>.plist" and loaded. A refused request writes nothing.

#include <cstdint>
#include <string>

#include "platform/auth/Authorization.h"
#include "platform/foundation/Error.h"

namespace platform::launchd {

inline constexpr const char* kSMDomainSystemLaunchd = "kSMDomainSystemLaunchd";
inline constexpr const char* kSMDomainUserLaunchd = "kSMDomainUserLaunchd";

// Error domain and codes of the blessing.
inline constexpr const char* kSMErrorDomainLaunchd = "CFErrorDomainLaunchd";
inline constexpr const char* kSMErrorDomainFramework = "SMErrorDomainFramework";
inline constexpr std::int64_t kSMErrorInternalFailure = 2;
inline constexpr std::int64_t kSMErrorInvalidSignature = 3;
inline constexpr std::int64_t kSMErrorAuthorizationFailure = 4;
inline constexpr std::int64_t kSMErrorToolNotValid = 5;
inline constexpr std::int64_t kSMErrorJobNotFound = 6;
inline constexpr std::int64_t kSMErrorServiceUnavailable = 7;
inline constexpr std::int64_t kSMErrorJobPlistNotFound = 8;
inline constexpr std::int64_t kSMErrorJobMustBeEnabled = 9;
inline constexpr std::int64_t kSMErrorInvalidPlist = 10;

// Keys of the property lists the blessing reads.
inline constexpr const char* kSMAuthorizedClientsKey = "SMAuthorizedClients";
inline constexpr const char* kSMPrivilegedExecutablesKey = "SMPrivilegedExecutables";

// Blesses the helper `label` into `domain` (only kSMDomainSystemLaunchd is served). False with
// the error (kSMErrorDomainFramework) when refused or when the job supervisor cannot be reached.
bool SMJobBless(const std::string& domain, const std::string& label,
                platform::auth::AuthorizationRef authorization,
                platform::foundation::Error* outError = nullptr);

}  // namespace platform::launchd
