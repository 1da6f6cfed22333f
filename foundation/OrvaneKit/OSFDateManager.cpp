/*
 * Supplies the current time through a shared date manager.
 */
#include "foundation/OrvaneKit/OSFDateManager.h"

namespace OrvaneKit {

std::shared_ptr<OSFDateManagerProtocol> OSFDateManager::getDefaultManager() {
  // The pointer is deliberately never freed, so it stays valid during static destruction.
  static const std::shared_ptr<OSFDateManagerProtocol>& shared =
      *new std::shared_ptr<OSFDateManagerProtocol>(std::make_shared<OSFDateManager>());
  return shared;
}

platform::foundation::Date OSFDateManager::date() { return platform::foundation::Date::now(); }

}  // namespace OrvaneKit
