#pragma once

// The stand-in of the product's install tool `Kestrun`. The bootstrap daemon starts it from the
// unpacked installer bundle ("Contents/MacOS/tools/Kestrun") with a fixed command line; it asks
// the daemon's service "com.orvane.bootstrap.installer" for the registration values, writes a
// report of what it received (never a secret's value) and ends with the status its settings name.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace standins::kestrun {

// Under the root prefix: the report (JSON, mode 0600, written through a temporary file) and the
// settings (a property list; "ExitStatus" an integer, default 0).
inline constexpr const char* kReportPath = "/Library/Logs/Orvane/Kestrun-standin-report.json";
inline constexpr const char* kSettingsPath =
    "/Library/Preferences/com.orvane.standins.Kestrun.plist";

// Exit statuses of the stand-in's own failures (installer states).
inline constexpr int kStatusBadArguments = 39;   // not the daemon's argument order
inline constexpr int kStatusNotInOwnFolder = 1;  // started elsewhere than its folder
inline constexpr int kStatusNoValues = 1;        // the daemon's service did not answer

// The parsed command line. Order, each pair whole or absent:
//   --install --ui [--tamper_password P] --features F [--notificationId N] --telemetryServer T
struct Arguments {
  std::optional<std::string> tamperPassword;
  std::string features;
  std::optional<std::string> notificationId;
  std::string telemetryServer;
};

// nullopt unless the words (without the program) follow that order exactly.
std::optional<Arguments> parseArguments(const std::vector<std::string>& words);

// The words with the password's value replaced by "<password>".
std::vector<std::string> maskedArguments(const std::vector<std::string>& words);

// The report: the masked arguments, the password's SHA-256 (hex, null without one), the reply's
// keys (sorted), which credentials of the reply were filled ("CredentialsUserName",
// "CredentialsPassword", "Primary Proxy.CredentialsUserName", ...), and the non-secret values
// ("OVNYotServerUrl", "InstalledFixedVersionToken", "OVNYotDeviceGroup").
std::string report(const std::vector<std::string>& words, const Arguments& arguments,
                   const platform::foundation::Value& reply);

// Whole run; answers the exit status.
int run(const std::vector<std::string>& words);

}  // namespace standins::kestrun
