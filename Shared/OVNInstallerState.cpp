/*
 * Answers questions about installer states from constant tables indexed by the state number. The
 * completion table is computed from the failure table, so a state marked as a failure also counts
 * as complete without a second edit. Each table lookup first turns the signed state into an
 * unsigned one, which lets a single upper-bound test refuse negative values too.
 */
#include "Shared/OVNInstallerState.h"

#include <array>
#include <cstdint>

namespace {

constexpr const char* kUnknownState = "Unknown state";

// The position is the state number, so entries may not be moved or dropped; 46 and 49 are
// placeholders that keep the later ones in place. Texts repeat (14 and 25 both give
// "Downloading"), so a state cannot be recovered from its text.
constexpr std::array<const char*, 51> kStateNames = {
    "The installation was successful.",
    "The installation failed.",
    "Feature not implemented.",
    "An incompatible product is installed.",
    "Insufficient disk space to install.",
    "Failed signature validation.",
    "The installer is damaged.",
    "Failed authentication.",
    "Failed to fix.",
    "Failed to install.",
    "Failed to update cache.",
    "Preparing",
    "Restoring",
    "Fixing",
    "Downloading",
    "Installing",
    "Validating",
    "Running executables",
    "Starting services",
    "Stopping services",
    "Removing",
    "User cancellation.",
    "Setup",
    "Retailing",
    "Ready to download",
    "Downloading",
    "An external file is missing.",
    "An external component is damaged.",
    "Failed to remove components.",
    "Error message received - evaluating state.",
    "Path failed security check.",
    "Downloaded",
    "Installed",
    "configured",
    "Failed authentication.",
    "Failed tamper protection authentication.",
    "Incompatible system configuration.",
    "System umask is misconfigured.",
    "Reinstall error. The product is already installed.",
    "The configuration input is invalid.",
    "Failed to set configuration in ConfigD.",
    "Request for deployment token.",
    "Successfully received deployment token.",
    "Failed to get deployment token.",
    "The specified product combination is not valid.",
    "Failed to install.",
    kUnknownState,
    "Installer Download failed.",
    "Installer could not register with Orvane",
    kUnknownState,
    "Registering",
};

// Failure flags of the states 1 to 48, looked up at state - 1.
constexpr std::array<std::uint8_t, 48> kFailure = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 1-10
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 11-20
    1, 0, 0, 0, 0, 1, 1, 1, 0, 1,  // 21-30
    0, 0, 0, 1, 1, 1, 1, 1, 1, 1,  // 31-40
    0, 0, 1, 1, 1, 0, 1, 1,        // 41-48
};

// Completion flags of the states 0 to 48: success and every failure.
constexpr std::array<std::uint8_t, 49> kCompletion = [] {
  std::array<std::uint8_t, 49> table{};
  table[0] = 1;
  // Shifts by one because kFailure starts at state 1: user cancellation, state 21, is read from
  // kFailure[20] and lands in table[21].
  for (std::size_t i = 0; i < kFailure.size(); ++i) table[i + 1] = kFailure[i];
  return table;
}();

}  // namespace

bool isFailureState(std::int64_t state) {
  const auto value = static_cast<std::uint64_t>(state);
  // State 0 wraps to the largest unsigned value when 1 is subtracted, so the range test turns
  // success away before the table is read.
  return value - 1 < kFailure.size() && kFailure[value - 1] != 0;
}

bool isCompletionState(std::int64_t state) {
  const auto value = static_cast<std::uint64_t>(state);
  return value < kCompletion.size() && kCompletion[value] != 0;
}

// State 28 is also a failure and a completion state, so a caller that tells them apart must ask
// this first.
bool isRetryState(std::int64_t state) { return state == OVNInstallerStateRemoveFailed; }

const char* getNameForState(std::int64_t state) {
  const auto value = static_cast<std::uint64_t>(state);
  return value < kStateNames.size() ? kStateNames[value] : kUnknownState;
}
