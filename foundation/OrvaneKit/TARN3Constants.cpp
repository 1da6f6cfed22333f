#include "foundation/OrvaneKit/TARN3Constants.h"

#include "platform/sys/Paths.h"

namespace OrvaneKit::TARN3Constants {

namespace {

std::string withoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string appending(const std::string& folder, const char* component) {
  return folder + "/" + component;
}

}  // namespace

// The root prefix is read at every call (tests move it), so nothing here is cached.
std::string repoDir() {
  return withoutTrailingSeparator(platform::sys::path("/Library/Caches/com.orvane.pex/warehouse/"));
}

std::string cidDir() {
  return withoutTrailingSeparator(platform::sys::path("/Library/Caches/com.orvane.pex/CID/"));
}

std::string installerUnbundled() { return appending(cidDir(), "Orvane Installer"); }

std::string installerBundleInCID() { return appending(cidDir(), "Orvane Installer.bundle"); }

std::string kestrunInBundle() {
  return appending(installerBundleInCID(), "Contents/MacOS/tools/Kestrun");
}

}  // namespace OrvaneKit::TARN3Constants
