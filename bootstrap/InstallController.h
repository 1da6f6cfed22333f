#pragma once

// The last step of the run: secure the unpacked installer bundle in place, check the install
// tool's signature, build its command line, run it as a child of the daemon and report its exit
// status as an install-phase state.
//
// The tool takes the administrator's tamper-protection password on its command line (its fixed
// interface); the launch line in the log shows "<password>" instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/BootstrapConfigurating.h"
#include "Shared/DownloadStatusListenerService.h"
#include "bootstrap/BootstrapperUtilities.h"

class SystemChecking;

class InstallController {
 public:
  static constexpr const char* kInstallerBundleName = "Orvane Installer.bundle";
  static constexpr const char* kKestrunPath = "Contents/MacOS/tools/Kestrun";
  static constexpr const char* kMaskedPassword = "<password>";

  InstallController(std::shared_ptr<BootstrapperUtility> utilities,
                    std::shared_ptr<BootstrapConfigurating> config,
                    std::shared_ptr<DownloadStatusListenerService> downloadStatusService,
                    std::shared_ptr<SystemChecking> systemChecks);

  // Sends 15, runs the tool and sends its exit status (1 when the bundle could not be secured or
  // the tool was ended by a signal, 6 when the tool is not validly signed). Answers that last
  // state of the install channel. Throws only the error of a tool that could not be started
  // (nothing sent after 15 then).
  std::int64_t launchInstaller(const TARN3HandlerDirectories& directories,
                               const std::optional<std::string>& desiredFeatures,
                               const std::optional<std::string>& notificationId,
                               const std::string& telemetryServer);

  void updateState(std::int64_t state);

  // The tool's arguments: "--install", "--ui", the password pair when a password is given,
  // "--features" (the features, else "CORE"), the notification pair when an id is given,
  // "--telemetryServer" and the server (also when empty).
  static std::vector<std::string> installerArguments(
      const std::optional<std::string>& tamperPassword,
      const std::optional<std::string>& desiredFeatures,
      const std::optional<std::string>& notificationId, const std::string& telemetryServer);
  // The arguments as the log shows them: ["--install", "--ui", ...], the value after
  // "--tamper_password" as "<password>".
  static std::string maskedArgumentList(const std::vector<std::string>& arguments);

 private:
  std::shared_ptr<BootstrapperUtility> utilities_;
  std::shared_ptr<BootstrapConfigurating> config_;
  std::shared_ptr<DownloadStatusListenerService> downloadStatusService_;
  std::shared_ptr<SystemChecking> systemChecks_;
};
