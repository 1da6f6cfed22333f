#pragma once

// Installed products, found from receipts ("/Library/Application Support/Orvane/<product>/
// Installer.app", under the root prefix) and from the detection paths of the options manifest
// (absolute paths under the root prefix, relative ones beside the installer bundle). Entries of
// an unexpected shape match nothing.

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

inline constexpr const char* kOVNInstallerReceiptApplicationName = "Installer.app";

class OVNInstallerProductDetection {
 public:
  using Value = platform::foundation::Value;
  using Dictionary = Value::Dictionary;

  OVNInstallerProductDetection() = delete;

  static bool receiptExists(const std::string& product);
  static std::optional<std::string> detectInstalledProductFor(
      const std::string& product, const std::optional<Dictionary>& manifest);
  static std::optional<Dictionary> detectFirstProductForRemoval(
      const std::optional<Dictionary>& manifest, const std::string& relativePathRoot);
  static bool productIsDetectedFor(const Dictionary& entry, const std::string& relativePathRoot);
  static bool isMatchForDetectionPaths(const Value::Array& paths,
                                       const std::string& relativePathRoot);
  static bool oneOfCollectionExists(const Value::Array& paths, const std::string& relativePathRoot);
  static std::optional<Dictionary> crossGradeDictionaryFromProduct(
      const std::string& installedProduct, const std::string& newProduct,
      const std::optional<Dictionary>& manifest);
};
