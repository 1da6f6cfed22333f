#pragma once

// The bootstrap daemon's file-system and process chores, behind the protocol the run and the
// registration use: securing folders, launching a program and waiting for it, the folders of the
// repository sync, the bundle's security, the management-client configuration file and removals.
//
// Operations that fail throw OrvaneKit::PlatformError carrying the platform's error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/OVNFilePermissionsChecker.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Value.h"

// The folders of one run (host paths, under the root prefix). The package-distribution client
// receives the three paths only.
struct TARN3HandlerDirectories {
  std::string repoDirectory;  // the package repository
  std::string cidDirectory;   // where the installer bundle is unpacked
  std::string certDirectory;  // the installer bundle's resource folder: the repository's roots
  bool usingDevCid = false;   // the developer folder is the unpacked-bundle folder
  bool operator==(const TARN3HandlerDirectories&) const = default;
};

class BootstrapperUtility {
 public:
  using Paths = std::vector<std::string>;
  using Dictionary = platform::foundation::Value::Dictionary;

  virtual ~BootstrapperUtility() = default;

  // OVNFilePermissionsChecker::secureFolders, waited for: the paths to use (empty when the
  // checker gave none); its error is thrown.
  virtual Paths secureFolders(const Paths& folders, OVNSecureCopyState copyMode,
                              const std::optional<std::string>& securePath,
                              bool replacingSecureLocation) const = 0;
  // Launches the prepared task and waits (running the main run loop on the main thread) for its
  // termination status; the launch error is thrown and nothing is waited for. The task tells
  // afterwards whether it ended by a signal (terminationReason()).
  virtual std::int32_t launchProcessAndWaitForExit(
      const std::shared_ptr<platform::foundation::Task>& task) const = 0;
  // The repository and unpacked-bundle folders, made root-owned 0755 (the developer folder is
  // used when it exists); the resource folder is the certificate folder.
  virtual TARN3HandlerDirectories makeTemporaryDirectoriesForTARN3(
      const std::string& mainBundleResourceUrl) const = 0;
  // The bundle and its parents secure, everything inside secure, and the maker's signature.
  virtual bool validateBundleSecurity(const std::string& bundlePath) const = 0;
  // The management-client configuration file: XML property list, owner 0:0, mode 0600.
  virtual void writeYotConfiguration(const Dictionary& configuration) const = 0;
  // Removes a file or folder tree; a missing item is an error.
  virtual void removeItem(const std::string& path) const = 0;
};

class BootstrapperUtilities : public BootstrapperUtility {
 public:
  static constexpr const char* kYotConfigurationPath =
      "/Library/Application Support/Orvane/yot/config/configuration.plist";
  static constexpr const char* kPexDirectory = "/Library/Caches/com.orvane.pex";
  static constexpr const char* kDevCidDirectory = "/Library/Caches/com.orvane.pex/dev_CID/";

  // kYotConfigurationPath under the root prefix.
  static std::string yotConfigurationPath();

  Paths secureFolders(const Paths& folders, OVNSecureCopyState copyMode,
                      const std::optional<std::string>& securePath,
                      bool replacingSecureLocation) const override;
  std::int32_t launchProcessAndWaitForExit(
      const std::shared_ptr<platform::foundation::Task>& task) const override;
  TARN3HandlerDirectories makeTemporaryDirectoriesForTARN3(
      const std::string& mainBundleResourceUrl) const override;
  bool validateBundleSecurity(const std::string& bundlePath) const override;
  void writeYotConfiguration(const Dictionary& configuration) const override;
  void removeItem(const std::string& path) const override;
};
