/*
 * Turns the updater's enumerations into text and raw values into enumerators, using only switches,
 * range checks and small tables, with no shared state. Values from outside go through the
 * FromRawValue functions first, which give nothing for an unlisted value, so the functions that
 * take an enumerator can count on a listed one. A failed stage becomes text in two steps:
 * getUpdaterMessageFromStage picks the message, then getMessageString adds the error text.
 */
#include "foundation/OrvaneKit/UpdaterTypes.h"

namespace OrvaneKit {

std::string_view rawValue(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::success:
      return "success";
    case UpdateOutcome::failure:
      return "failure";
    case UpdateOutcome::cancelled:
      return "cancelled";
  }
  return "failure";
}

std::optional<UpdateOutcome> UpdateOutcomeFromRawValue(std::string_view value) {
  // Compares through rawValue, so reading and writing share one spelling. The match is exact:
  // "Success" gives nothing.
  for (auto outcome : {UpdateOutcome::success, UpdateOutcome::failure, UpdateOutcome::cancelled})
    if (rawValue(outcome) == value) return outcome;
  return std::nullopt;
}

std::optional<UpdaterState> UpdaterStateFromRawValue(std::int64_t value) {
  // The raw values run from 0 to 11 without a gap, so two bounds are enough: 11 becomes
  // installComplete, 12 gives nothing.
  if (value < 0 || value > 11) return std::nullopt;
  return static_cast<UpdaterState>(value);
}

std::string_view stringValue(UpdaterState state) {
  // Indexed by raw value, so the order must follow UpdaterState: extract is 7 and takes the eighth
  // name.
  static constexpr std::array<std::string_view, 12> names{
      "idle",
      "start",
      "updateTriggered",
      "updatePostponed",
      "downloadConfig",
      "downloadMetadata",
      "downloadPackages",
      "extract",
      "downloadComplete",
      "installLaunch",
      "installing",
      "installComplete",
  };
  return names.at(static_cast<std::size_t>(state));
}

bool shouldLogFailureState(UpdaterState state) {
  // Compares the numeric values, 4 to 10. That takes in downloadComplete (8), for which
  // getUpdaterMessageFromStage has no message.
  return state >= UpdaterState::downloadConfig && state <= UpdaterState::installing;
}

std::optional<UpdaterMessage> UpdaterMessageFromRawValue(std::int64_t value) {
  // These raw values have gaps, so a range check would let 104 through. A new message is found
  // only once it is in UpdaterMessageAllCases.
  for (auto message : UpdaterMessageAllCases)
    if (static_cast<std::int64_t>(message) == value) return message;
  return std::nullopt;
}

std::string getMessageString(UpdaterMessage message, const std::optional<std::string>& withError) {
  const std::string error = withError.value_or("");
  switch (message) {
    case UpdaterMessage::updatedSuccessfully:
      return "Updated successfully";
    case UpdaterMessage::installCaughtError:
      return "Installation caught error: " + error;
    case UpdaterMessage::updateCancelled:
      return "Update Cancelled";
    case UpdaterMessage::updateSourceMissing:
      return "Update source missing";
    case UpdaterMessage::installFailed:
      return "Failed to install: " + error;
    case UpdaterMessage::downloadFailed:
      return "Download failed from server: " + error;
  }
  return {};
}

std::optional<UpdaterMessage> getUpdaterMessageFromStage(UpdaterState stage) {
  switch (stage) {
    case UpdaterState::downloadConfig:
      return UpdaterMessage::updateSourceMissing;
    case UpdaterState::downloadMetadata:
    case UpdaterState::downloadPackages:
    case UpdaterState::extract:
      return UpdaterMessage::downloadFailed;
    case UpdaterState::installLaunch:
      return UpdaterMessage::installFailed;
    case UpdaterState::installing:
      return UpdaterMessage::installCaughtError;
    default:
      return std::nullopt;
  }
}

std::optional<UpdateTriggerSource> UpdateTriggerSourceFromRawValue(std::int64_t value) {
  if (value < 0 || value > 2) return std::nullopt;
  return static_cast<UpdateTriggerSource>(value);
}

std::string_view loggingDescription(UpdateTriggerSource source) {
  switch (source) {
    case UpdateTriggerSource::conclave:
      return "Conclave";
    case UpdateTriggerSource::gui:
      return "GUI";
    case UpdateTriggerSource::commandLineTool:
      return "Command Line Tool";
  }
  return {};
}

std::optional<DownloadResults> DownloadResultsFromRawValue(std::int64_t value) {
  if (value < 0 || value > 2) return std::nullopt;
  return static_cast<DownloadResults>(value);
}

std::optional<UpdateEventResults> UpdateEventResultsFromRawValue(std::uint64_t value) {
  // The accepted values have gaps, so each is listed and 7 gives nothing. The parameter is
  // unsigned, so there is no negative input to test for.
  switch (value) {
    case 0:
    case 1:
    case 6:
    case 8:
    case 12:
      return static_cast<UpdateEventResults>(value);
    default:
      return std::nullopt;
  }
}

}  // namespace OrvaneKit
