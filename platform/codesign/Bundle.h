#pragma once

// Bundles: a folder `X.app` (or `X.bundle`, `X.framework`, ...) with `Contents/Info.plist`
// naming its main executable `Contents/MacOS/<CFBundleExecutable>`. A bundle is signed through
// its main executable, whose code directory holds the SHA-256 of the resource manifest
// `Contents/_CodeSignature/CodeResources`: the SHA-256 of every other file and the target of
// every symbolic link of the bundle.

#include "platform/codesign/CodeDirectory.h"

#include <map>
#include <optional>
#include <string>

namespace platform::codesign {

bool isBundle(const std::string& path);

// The main executable's path, when the folder is a bundle.
std::optional<std::string> bundleMainExecutable(const std::string& bundlePath);

std::string resourceManifestPath(const std::string& bundlePath);

struct ResourceManifest {
  std::map<std::string, Bytes> files;           // path relative to the bundle -> SHA-256
  std::map<std::string, std::string> symlinks;  // path relative to the bundle -> link target

  Bytes encode() const;  // XML property list
  static std::optional<ResourceManifest> decode(const Bytes& bytes);
  bool operator==(const ResourceManifest&) const = default;
};

// Scans the bundle as it is now: every file but the main executable and the manifest folder.
// Answers nullopt, with the reason, for a file that cannot be read or is no file, link or folder.
std::optional<ResourceManifest> scanResources(const std::string& bundlePath,
                                              std::string* error = nullptr);

// The first difference between a recorded manifest and the bundle as scanned, or nullopt.
std::optional<std::string> firstDifference(const ResourceManifest& recorded,
                                           const ResourceManifest& actual);

}  // namespace platform::codesign
