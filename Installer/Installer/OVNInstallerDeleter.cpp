/*
 * Asks whether the installer should go to the Trash and moves it there when the first button is
 * chosen. The answer arrives in a handler that removes the package before it calls the completion,
 * so the caller hears of it after the removal was tried. A failed move is logged and does not
 * change the answer passed on.
 */
#include "Installer/Installer/OVNInstallerDeleter.h"

#include <filesystem>

#include "foundation/OrvaneDiagnostics.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Resources.h"

namespace {
constexpr const char* kTag = "install";
constexpr const char* kComponentsFolder = "Orvane Installer Components";
}  // namespace

void OVNInstallerDeleter::showRemovingInstallerAlert(
    const std::shared_ptr<platform::ui::Window>& window,
    const std::optional<platform::foundation::Bundle>& bundle, Completion completion) {
  auto localized = [&](const std::string& english) {
    return bundle ? platform::ui::localizedString(*bundle, english) : english;
  };
  auto alert = platform::ui::Alert::make();
  alert->setAlertStyle(platform::ui::Alert::Style::Warning);
  // The order matters: the button added first answers with FirstButtonReturn, which the handler
  // takes as consent to remove.
  alert->addButtonWithTitle(localized("Move to Trash"));
  alert->addButtonWithTitle(localized("Keep"));
  alert->setMessageText(
      localized("Do you want to move \"Orvane kinfold installer\" installer to the Trash?"));
  alert->setInformativeText(
      localized("To keep this package and disk image in its current location, click Keep."));
  // The handler holds its own copies of the bundle and the completion, so it does not depend on
  // this call's locals when the answer comes later.
  auto handler = [bundle, completion = std::move(completion)](long code) {
    if (code == platform::ui::Alert::FirstButtonReturn) removeInstallerPackage(bundle);
    if (completion) completion(code);
  };
  if (window) {
    alert->beginSheetModalForWindow(window, handler);
  } else {
    alert->present(handler);
  }
}

void OVNInstallerDeleter::removeInstallerPackage(
    const std::optional<platform::foundation::Bundle>& bundle) {
  if (!bundle || bundle->bundlePath().empty()) {
    OrvaneDiagnostics(kTag, "[%s:%u] %@", orvane_diagnostics_srcbasename(__FILE__), __LINE__,
                      "Removing package failed: package url not defined");
    return;
  }
  trashByUrl(bundle->bundlePath());
  // For a bundle at /media/x/Installer this gives /media/x/Orvane Installer Components.
  const auto components =
      std::filesystem::path(bundle->bundlePath()).parent_path() / kComponentsFolder;
  std::error_code code;
  // The error code form reports a missing or unreadable folder as false instead of throwing.
  if (std::filesystem::is_directory(components, code)) trashByUrl(components.string());
}

bool OVNInstallerDeleter::trashByUrl(const std::string& path) {
  std::string error;
  if (!platform::ui::moveToTrash(path, &error)) {
    OrvaneDiagnostics(kTag, "[%s:%u] Removing package failed at %@: %@",
                      orvane_diagnostics_srcbasename(__FILE__), __LINE__, path, error);
    return false;
  }
  OrvaneDiagnostics(kTag, "[%s:%u] Removing package successfully finished at %@",
                    orvane_diagnostics_srcbasename(__FILE__), __LINE__, path);
  return true;
}
