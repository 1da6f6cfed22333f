#pragma once

// After an installation the user may move the installer (and the "Orvane Installer Components"
// folder beside it) to the Trash.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/ui/Window.h"

class OVNInstallerDeleter {
 public:
  using Completion = std::function<void(long returnCode)>;

  // Asks "Move to Trash" (first button) or "Keep" as a sheet on `window` (an alert of its own
  // without one); the first removes the package; the completion gets the answer either way.
  static void showRemovingInstallerAlert(const std::shared_ptr<platform::ui::Window>& window,
                                         const std::optional<platform::foundation::Bundle>& bundle,
                                         Completion completion);
  // The bundle, then the components folder beside it when there is one, to the Trash.
  static void removeInstallerPackage(const std::optional<platform::foundation::Bundle>& bundle);
  // One item to the user's Trash; a failure is logged.
  static bool trashByUrl(const std::string& path);
};
