#pragma once

// Where the package repository and the unpacked product suite live, and the request defaults
// that the update flow starts from.
//
// The folder constants are the product's system paths resolved under the root prefix
// (platform::sys::path), without a trailing separator; with the root "/" they are the paths as
// written here. The derived locations always follow cidDir().

#include <string>

namespace OrvaneKit::TARN3Constants {

// "/Library/Caches/com.orvane.pex/warehouse/"
std::string repoDir();
// "/Library/Caches/com.orvane.pex/CID/"
std::string cidDir();
// cidDir() + "/Orvane Installer"
std::string installerUnbundled();
// cidDir() + "/Orvane Installer.bundle"
std::string installerBundleInCID();
// installerBundleInCID() + "/Contents/MacOS/tools/Kestrun"
std::string kestrunInBundle();

inline constexpr const char* defaultProduct = "tovel";
inline constexpr const char* defaultPlatform = "MACOS-LATEST";
inline constexpr const char* quarnelSubscriptionId = "Quarnel";
inline constexpr const char* recommendedTag = "RECOMMENDED";

}  // namespace OrvaneKit::TARN3Constants
