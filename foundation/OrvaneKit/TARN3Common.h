#pragma once

#include <memory>

#include "foundation/OrvaneKit/OSFFileManager.h"

namespace OrvaneKit::TARN3Common {

// The file manager that bundleOrvaneInstaller() uses: OSFFileManager::defaultManager() until a
// caller puts another in its place. Every use reads the current one. Thread-safe.
std::shared_ptr<OSFFileManagerProtocol> fileManager();
void setFileManager(std::shared_ptr<OSFFileManagerProtocol> manager);

// Makes sure the unpacked installer lies at TARN3Constants::installerBundleInCID(): unless the
// install tool is in the bundle already, renames the extracted "Orvane Installer" folder into
// the bundle. Succeeds only when the bundle then holds the folder just moved (or, after a move
// that lost a race, the install tool). Otherwise throws the move's error unchanged; nothing on
// disk is touched besides the move.
void bundleOrvaneInstaller();

}  // namespace OrvaneKit::TARN3Common
