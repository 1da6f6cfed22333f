/*
 * Runs the installer tool out of the unpacked bundle and reduces whatever happens to one
 * install-state number. launchInstaller announces the installing state and prepares the child
 * task, then secures the bundle, checks the tool's signature and sets its permissions, in that
 * order, before it starts the process and waits. Each return path first sends its state through
 * updateState, so the status listener and the caller see the same value. The two static helpers
 * hold no state: one builds the argument list, the other renders that same list for the log.
 */
#include "bootstrap/InstallController.h"

#include <filesystem>

#include "bootstrap/DownloadController.h"
#include "foundation/OrvaneLogger.h"
#include "platform/foundation/Task.h"

InstallController::InstallController(
    std::shared_ptr<BootstrapperUtility> utilities, std::shared_ptr<BootstrapConfigurating> config,
    std::shared_ptr<DownloadStatusListenerService> downloadStatusService,
    std::shared_ptr<SystemChecking> systemChecks)
    : utilities_(std::move(utilities)),
      config_(std::move(config)),
      downloadStatusService_(std::move(downloadStatusService)),
      systemChecks_(std::move(systemChecks)) {}

// An empty optional string counts as absent. With no password, empty features, id "n1" and server
// "s" the result is --install --ui --features CORE --notificationId n1 --telemetryServer s. Option
// and value are separate elements, so a value containing spaces stays one argument.
std::vector<std::string> InstallController::installerArguments(
    const std::optional<std::string>& tamperPassword,
    const std::optional<std::string>& desiredFeatures,
    const std::optional<std::string>& notificationId, const std::string& telemetryServer) {
  std::vector<std::string> arguments{"--install", "--ui"};
  if (tamperPassword && !tamperPassword->empty()) {
    arguments.push_back("--tamper_password");
    arguments.push_back(*tamperPassword);
  }
  arguments.push_back("--features");
  arguments.push_back(desiredFeatures && !desiredFeatures->empty() ? *desiredFeatures : "CORE");
  if (notificationId && !notificationId->empty()) {
    arguments.push_back("--notificationId");
    arguments.push_back(*notificationId);
  }
  arguments.push_back("--telemetryServer");
  arguments.push_back(telemetryServer);
  return arguments;
}

std::string InstallController::maskedArgumentList(const std::vector<std::string>& arguments) {
  std::string text = "[";
  bool maskNext = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i) text += ", ";
    text += '"';
    text += maskNext ? std::string(kMaskedPassword) : arguments[i];
    text += '"';
    // Set after the current element is written, so it affects only the next one: the flag itself
    // stays readable and the value behind it is replaced.
    maskNext = arguments[i] == "--tamper_password";
  }
  return text + "]";
}

// A null status service is allowed; the state is then only logged.
void InstallController::updateState(std::int64_t state) {
  OrvaneLogger::install().log("Update installer state to %{public}ld", static_cast<long>(state));
  if (downloadStatusService_) downloadStatusService_->installStatusUpdateWithNewStatus(state);
}

std::int64_t InstallController::launchInstaller(const TARN3HandlerDirectories& directories,
                                                const std::optional<std::string>& desiredFeatures,
                                                const std::optional<std::string>& notificationId,
                                                const std::string& telemetryServer) {
  const auto& log = OrvaneLogger::install();
  updateState(OVNInstallerStateInstalling);

  auto task = std::make_shared<platform::foundation::Task>();
  const std::filesystem::path bundle =
      std::filesystem::path(directories.cidDirectory) / kInstallerBundleName;
  const std::filesystem::path tool = bundle / kKestrunPath;
  // The child runs in the tool's own folder, the "tools" directory inside the bundle.
  task->setCurrentDirectoryPath(tool.parent_path().string());
  task->setLaunchPath(tool.string());
  const auto arguments = installerArguments(config_->tamperPassword(), desiredFeatures,
                                            notificationId, telemetryServer);
  task->setArguments(arguments);

  BootstrapperUtility::Paths secured;
  // A throw and an empty result mean the same here: clearing the list sends both into the failure
  // branch below.
  try {
    secured = utilities_->secureFolders({bundle.string()}, OVNSecureCopyNever, std::nullopt, true);
  } catch (...) {
    secured.clear();
  }
  if (secured.empty()) {
    log.error("Failed to secure folders");
    updateState(OVNInstallerStateFailed);
    return OVNInstallerStateFailed;
  }
  // Comes after the securing step and before the permissions are set, so a tool that fails the
  // check is neither made executable nor started.
  if (!systemChecks_->isSignedCodeValid(tool.string())) {
    log.error("Installer failed codesign check");
    updateState(OVNInstallerStateInstallerDamaged);
    return OVNInstallerStateInstallerDamaged;
  }
  systemChecks_->enforceRootExecutablePermissions(tool.string());

  log.log(
      "BootstrapRuxDownloader: Launching installer at location %{public}s with arguments "
      "%{public}s",
      tool.string(), maskedArgumentList(arguments));
  // A failed start throws from here; nothing is sent after 15 then.
  const std::int32_t status = utilities_->launchProcessAndWaitForExit(task);
  // For a signalled child the status is the signal number, not an exit code. Without this branch,
  // signal 9 would be reported as state 9.
  if (task->terminationReason() == platform::foundation::Task::TerminationReason::UncaughtSignal) {
    log.error("BootstrapRuxDownloader: Installer was ended by signal %{public}d", status);
    updateState(OVNInstallerStateFailed);
    return OVNInstallerStateFailed;
  }
  log.log("BootstrapRuxDownloader: Installer completed with status %{public}d", status);
  // The exit code is passed on unchanged, so the tool's codes and the install states share one
  // number range.
  updateState(status);
  return status;
}
