#pragma once

// The installer programs' file services: where the running application really lies, a private
// copy of the application in the user's caches folder (which the helper tool secures and
// launches from), and the ownership and permission rules for installed items with the
// operations that apply them.
//
// Paths handed in are host paths (resolved under the root prefix); rules are looked up by the
// system path, with the root prefix taken off, and climb by whole path components. Nothing here
// follows a symbolic link: links are replaced as links, skipped by the walks, and a link is
// never the existing folder a folder chain is made in. A link on this system has no mode of its
// own: creating one sets its owner and group and skips the mode.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Installer/HelperTool/HelperToolConstants.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kOVNInstallerSupportFolderName = "Orvane Installer Components";

// Rule table keys.
inline constexpr const char* kManifestFileTypeExecutable = "FileTypeExecutable";
inline constexpr const char* kManifestIsWildcardPath = "IsWildcardPath";
inline constexpr const char* kManifestIsExecutable = "IsMach-OExecutable";
inline constexpr const char* kManifestFilePath = "Path";

inline constexpr const char* kOVNUserRoot = "root";
inline constexpr const char* kOVNGroupWheel = "wheel";
inline constexpr const char* kOVNGroupAdmin = "admin";

// The private copy: "<caches>/com.orvane.endpoint.installer-<UUID>/Installer.app".
inline constexpr const char* kOVNInstallerCopyFolderPrefix = "com.orvane.endpoint.installer-";
inline constexpr const char* kOVNInstallerCopyName = "Installer.app";

class OVNInstallerFileManager {
 public:
  using Error = platform::foundation::Error;
  using Value = platform::foundation::Value;
  using Dictionary = Value::Dictionary;
  // Item path and whether it is a folder; the walk's answer goes on (YES), the search's ends it.
  using Visitor = std::function<bool(const std::string& path, bool isDirectory)>;

  OVNInstallerFileManager();
  // Nothing means the default table.
  explicit OVNInstallerFileManager(std::optional<Dictionary> permissionRules);
  static std::shared_ptr<OVNInstallerFileManager> initWithPermissionRules(
      std::optional<Dictionary> permissionRules);

  const Dictionary& permissionRules() const { return permissionRules_; }

  // Where the application lies when the system runs it from a translocated copy. This system
  // never translocates applications: always nothing.
  static std::optional<std::string> translocatedMainBundleOriginalLocation();

  // Copies the bundle (and the support folder beside it, when there is one) into a new folder
  // of the user's caches folder (<home>/Library/Caches under the root prefix); the path of the
  // copied "Installer.app".
  static std::optional<std::string> pathForAccessibleCopyOfBundle(const std::string& bundlePath,
                                                                  Error* error = nullptr);

  static std::optional<std::string> userNameFromFileInfo(const Dictionary& info,
                                                         Error* error = nullptr);
  static std::optional<std::string> groupNameFromFileInfo(const Dictionary& info,
                                                          Error* error = nullptr);
  // Numeric owner, group and mode of a rule; names resolve through the shared user manager's
  // maps ("wheel" and "admin", which this system may not have, fall back to group 0 and the
  // administrators' group).
  static std::optional<Dictionary> ensureOwnerIdsAndPermissionsSpecified(const Dictionary& info,
                                                                         Error* error = nullptr);
  static Dictionary defaultPermissionRules();

  // Depth-first, folders before their contents, links skipped; YES when it ran to the end.
  static bool walkDirectory(const std::string& root, const std::string& currentPath,
                            const std::optional<std::string>& excludedPath, const Visitor& block);
  static bool walkDirectory(const std::string& root, const std::string& currentPath,
                            const std::optional<std::vector<std::string>>& excludedPaths,
                            const Visitor& block);
  // Breadth-first; YES when the visitor ended the search.
  static bool breadthFirstSearchOfDirectory(const std::string& directory,
                                            const std::function<bool(const std::string&)>& filter,
                                            const Visitor& block);

  // The fitting rule for an item of the type (a file-type name or "FileTypeExecutable").
  std::optional<Dictionary> permissionsOfItemAtPath(const std::string& path,
                                                    const std::string& type) const;
  bool createDirectoryWithIntermediatesAtPath(const std::string& path,
                                              Error* error = nullptr) const;
  bool createSymbolicLinkAtPath(const std::string& path, const std::string& destination,
                                const Dictionary& permissions, bool replaceExisting,
                                Error* error = nullptr) const;

 private:
  Dictionary permissionRules_;
};
