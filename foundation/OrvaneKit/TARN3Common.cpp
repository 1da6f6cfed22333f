#include "foundation/OrvaneKit/TARN3Common.h"

#include <exception>
#include <mutex>

#include "foundation/OrvaneKit/Logger.h"
#include "foundation/OrvaneKit/PlatformError.h"
#include "foundation/OrvaneKit/TARN3Constants.h"

namespace OrvaneKit::TARN3Common {

namespace {

std::mutex managerMutex;

std::shared_ptr<OSFFileManagerProtocol>& currentManager() {
  static std::shared_ptr<OSFFileManagerProtocol>& manager =
      *new std::shared_ptr<OSFFileManagerProtocol>(OSFFileManager::defaultManager());
  return manager;
}

}  // namespace

std::shared_ptr<OSFFileManagerProtocol> fileManager() {
  std::lock_guard lock(managerMutex);
  return currentManager();
}

void setFileManager(std::shared_ptr<OSFFileManagerProtocol> manager) {
  std::lock_guard lock(managerMutex);
  currentManager() = std::move(manager);
}

void bundleOrvaneInstaller() {
  auto manager = fileManager();
  if (manager->fileExists(TARN3Constants::kestrunInBundle())) return;

  const auto& log = Logger::update();
  std::string bundle = TARN3Constants::installerBundleInCID();
  log.debug("Attempt to bundle \"%{public}s\"", bundle.c_str());
  try {
    manager->moveItem(TARN3Constants::installerUnbundled(), bundle);
  } catch (...) {
    // A bundle folder that was there before is not the one this call meant to make (it may be
    // a stale or partial one); only a concurrent call that moved the same folder first leaves
    // a bundle with the install tool inside.
    if (manager->fileExists(TARN3Constants::kestrunInBundle())) return;
    try {
      throw;
    } catch (const PlatformError& e) {
      log.error("Error renaming Installer directory as bundle. Error: %{public}@", e.error());
    } catch (const std::exception& e) {
      log.error("Error renaming Installer directory as bundle. Error: %{public}@", e);
    } catch (...) {
      log.error("Error renaming Installer directory as bundle. Error: %{public}s", "unknown error");
    }
    throw;
  }
}

}  // namespace OrvaneKit::TARN3Common
