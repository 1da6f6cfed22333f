#pragma once

// The vocabulary in which an updater reports on one update. Raw-value construction gives nothing
// for a value outside an enumeration's table; nothing here throws.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace OrvaneKit {

// How an update ended; coded as its raw value ("success", "failure", "cancelled").
enum class UpdateOutcome { success, failure, cancelled };
std::string_view rawValue(UpdateOutcome outcome);
std::optional<UpdateOutcome> UpdateOutcomeFromRawValue(std::string_view rawValue);

// The stage an update is in; coded as its raw value 0 to 11.
enum class UpdaterState : std::int64_t {
  idle = 0,
  start = 1,
  updateTriggered = 2,
  updatePostponed = 3,
  downloadConfig = 4,
  downloadMetadata = 5,
  downloadPackages = 6,
  extract = 7,
  downloadComplete = 8,
  installLaunch = 9,
  installing = 10,
  installComplete = 11,
};
std::optional<UpdaterState> UpdaterStateFromRawValue(std::int64_t rawValue);
// The stage's name, e.g. "downloadConfig".
std::string_view stringValue(UpdaterState state);
// True for the stages from downloadConfig to installing.
bool shouldLogFailureState(UpdaterState state);

// The message that goes with the end of an update; coded as its raw value.
enum class UpdaterMessage : std::int64_t {
  updatedSuccessfully = 0,
  installCaughtError = 106,
  updateCancelled = 108,
  updateSourceMissing = 110,
  installFailed = 103,
  downloadFailed = 107,
};
// In declaration order.
inline constexpr std::array<UpdaterMessage, 6> UpdaterMessageAllCases{
    UpdaterMessage::updatedSuccessfully, UpdaterMessage::installCaughtError,
    UpdaterMessage::updateCancelled,     UpdaterMessage::updateSourceMissing,
    UpdaterMessage::installFailed,       UpdaterMessage::downloadFailed,
};
std::optional<UpdaterMessage> UpdaterMessageFromRawValue(std::int64_t rawValue);
// The message text; the error text follows the prefix of the three failure messages that carry
// one (an absent error text adds nothing).
std::string getMessageString(UpdaterMessage message, const std::optional<std::string>& withError);
// The message for an update that failed at `stage`; nothing for stages that are no failure point.
std::optional<UpdaterMessage> getUpdaterMessageFromStage(UpdaterState stage);

// What started an update.
enum class UpdateTriggerSource : std::int64_t { conclave = 0, gui = 1, commandLineTool = 2 };
std::optional<UpdateTriggerSource> UpdateTriggerSourceFromRawValue(std::int64_t rawValue);
// "Conclave", "GUI", "Command Line Tool".
std::string_view loggingDescription(UpdateTriggerSource source);

// Numeric result codes of a download. The model gives the values no further meaning, so the
// cases are named after them.
enum class DownloadResults : std::int64_t { result0 = 0, result1 = 1, result2 = 2 };
std::optional<DownloadResults> DownloadResultsFromRawValue(std::int64_t rawValue);

// Numeric result codes of an update event, named after their values as above.
enum class UpdateEventResults : std::uint64_t {
  result0 = 0,
  result1 = 1,
  result6 = 6,
  result8 = 8,
  result12 = 12,
};
std::optional<UpdateEventResults> UpdateEventResultsFromRawValue(std::uint64_t rawValue);

namespace UpdaterConstants {
inline constexpr const char* updaterServiceName = "com.orvane.updater";
inline constexpr const char* updateCompleteXPCServiceName = "com.orvane.updater.updatecomplete";
}  // namespace UpdaterConstants

}  // namespace OrvaneKit
