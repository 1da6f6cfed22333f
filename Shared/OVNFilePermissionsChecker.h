#pragma once

// The one authority on whether a file or folder may be trusted: owned by root and writable by
// nobody else (sticky folders allowed). It also secures trees in place, makes secured copies in a
// root-owned location, and checks the key system folders and the system umask.
//
// Paths handed in are host paths. The product's own tables (key folders, restricted paths,
// writeable prefixes, the copy area, the launchd property list) name product paths, which lie
// under the root prefix (platform/sys/Paths.h); a host path is compared with them in its
// root-relative form. "Every folder up to /" means up to the host's "/".
//
// Securing, copying and removing never follow a symbolic link: a link is changed itself (its
// owner; Linux links have no mode), trees are walked through folder descriptors opened with
// O_NOFOLLOW, so a folder swapped for a link during the walk is never entered, and copies keep
// links as links.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kOVNFilePermissionsErrorDomain = "com.orvane.filePermissions";
inline constexpr const char* kOVNCallHistoryKey = "Call History";
inline constexpr std::int64_t kOVNFilePermissionsErrorDescribed = 1;
inline constexpr std::int64_t kOVNFilePermissionsErrorInsecure = 2;
inline constexpr std::int64_t kOVNFilePermissionsErrorNoCopyLocation = 3;

inline constexpr const char* kOVNInstallerReceiptPath = "/Library/Application Support/Orvane";
inline constexpr const char* kOVNSecureCopyAreaPrefix = "/Library/Application Support/Orvane/temp_";
inline constexpr const char* kOVNLaunchdSystemConfigurationPath =
    "/private/var/db/com.apple.xpc.launchd/config/system.plist";
inline constexpr const char* kOVNFilePermissionsNotification =
    "com.orvane.usernotification.filepermissions";
inline constexpr std::int32_t kOVNRequiredSystemUmask = 18;  // 022

enum OVNSecureCopyState : std::int64_t {
  OVNSecureCopyAlways = 0,
  OVNSecureCopyIfInsecure = 1,
  OVNSecureCopyNever = 2,
};

// The secure-item rule on permission bits and a file type (NSFileManager's NSFileType names).
bool isFileItemModifiableByOwnerOnly(std::uint16_t permissions, const std::string& fileType);
// Owner 0 and permissions mode & 0755 (the group owner is left as it is).
platform::foundation::Value::Dictionary secureAttributesFor(std::uint16_t mode);

class OVNFilePermissionsChecker {
 public:
  using Error = platform::foundation::Error;
  using Paths = std::vector<std::string>;
  using ActionBlock = std::function<void(std::optional<Paths> paths, std::optional<Error> error)>;

  OVNFilePermissionsChecker() = delete;

  static bool isFileItemSecure(const std::string& path, Error* error = nullptr);
  static bool arePathsSecure(const Paths& paths, Error* error = nullptr);
  static bool areDescendentsSecure(const Paths& folders, Error* error = nullptr);
  // Modes of 0 keep each item's own mode (minus group/other write and the special bits).
  static bool secureFolder(const std::string& folder, std::uint16_t fileMode, std::uint16_t dirMode,
                           Error* error = nullptr);
  static bool secureFolder(const std::string& folder, Error* error = nullptr);
  static std::optional<Paths> copyFolders(const Paths& folders,
                                          const std::optional<std::string>& location,
                                          bool replaceSecureLocation, Error* error = nullptr);
  // Calls `block` exactly once before returning, unless `folders` is empty.
  static void secureFolders(const Paths& folders, OVNSecureCopyState copyMode,
                            const std::optional<std::string>& location, bool replaceSecureLocation,
                            const ActionBlock& block);
  // NO for a symbolic link: the permissions of what it points at are not ours to change.
  static bool enforceRootExecutablePermissions(const std::optional<std::string>& path);

  // Product path -> required owner, group and mode as shown to the user; in table order.
  static const std::vector<std::pair<std::string, std::string>>& keyDirectoryPermissions();
  static const std::set<std::string>& restrictedPaths();
  static const std::set<std::string>& writeablePrefixes();

  static std::optional<std::string> messageForInsecureFileSystemAndNotify(bool notify);
  // Checks the key folders and posts the user notification at the first insecure one; at most
  // once per 10 seconds per process, and always on the first call.
  static void checkForInsecureFileSystemAndNotify();
  static std::int32_t systemUmask();
  static std::optional<std::string> messageForMisconfiguredSystemUmaskAndNotify(bool notify);
  static bool isPayloadRestrictedPath(const std::string& path);
  static bool doPathsHaveCommonParent(const Paths& paths);

  static Error annotatedError(const Error& error, const char* sourceFileName,
                              std::int32_t lineNumber);
  // The one exit of every failure: annotates `error` into `errorReference`, or logs it when
  // there is no out-parameter. Always YES.
  static bool setupAnnotatedErrorRef(Error* errorReference, const char* source, std::int32_t line,
                                     const std::optional<Error>& error);

  // The throttle's clock in seconds (default: the monotonic clock) and the notification poster
  // (default: the distributed notification), replaceable for tests. Null restores the default.
  static void setClockForTesting(std::function<double()> clock);
  static void setNotifierForTesting(std::function<void(const std::string& name)> notifier);
  // Forgets the last check, so the next call checks again.
  static void resetThrottleForTesting();
};
