/*
 * Gives the view models one checked route from an integer to an enumeration, and an unchecked
 * route back. An enumeration is paired with a DXEnumTraits specialisation that states its upper
 * bound; the DXEnumeration concept admits a type through that pairing, and DXEnumFromRaw tests raw
 * values against the bound. The test is a range test, not a list of cases, so a gap in the
 * numbering would let unnamed values through. A new case therefore goes at the end, and `last`
 * moves with it.
 */
#pragma once

// The enumerations of the remote-control view models. Each is defined by its raw values alone
// (0 without gaps); the case names are ours, the meaning of each value is the host's.
//
// DXEnumFromRaw<E>(raw) builds a value from a raw value of exactly E's raw type and answers
// nothing outside the range: a wider argument does not compile, so a 258 can never wrap into a
// one-byte enumeration, and a signed raw value below zero is refused. Values compare and hash by
// their raw value (std::hash of an enumeration hashes its underlying value).

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>

// Declared without a definition on purpose: an enumeration that has no specialisation fails the
// concept below instead of picking up some default bound. A specialisation has to be visible
// before the enumeration is first used with the functions here.
template <typename E>
struct DXEnumTraits;  // last: the highest raw value of E

// Checks that `last` exists, not that it is right. If a case 5 were added to DXBlackScreenState
// while `last` stayed at Unsupported, everything would compile and DXEnumFromRaw would refuse 5.
template <typename E>
concept DXEnumeration = requires {
  DXEnumTraits<E>::last;
};

// The result keeps the width and sign of E: unsigned 64-bit for DXBlackScreenState, signed 64-bit
// for DXToolbarCtrlAltDeleteResult, one byte for DXInstantSupportPromptType.
template <DXEnumeration E>
constexpr std::underlying_type_t<E> DXEnumRawValue(E value) noexcept {
  return static_cast<std::underlying_type_t<E>>(value);
}

// Raw is deduced from the argument, so no implicit conversion happens before the same_as test; a
// plain int literal is rejected for the enumerations below.
// DXEnumFromRaw<DXScriptType>(std::uint64_t{1}) gives RunAsAdministrator, and std::uint64_t{2}
// gives nullopt.
template <DXEnumeration E, typename Raw>
requires std::same_as<Raw, std::underlying_type_t<E>>
constexpr std::optional<E> DXEnumFromRaw(Raw raw) noexcept {
  // Signed types need this separate test because the upper bound alone would let -1 through. For
  // unsigned types the branch is discarded, as the comparison could not be true.
  if constexpr (std::is_signed_v<Raw>) {
    if (raw < 0) return std::nullopt;
  }
  // The bound is inclusive and both sides have the same type, so no sign conversion distorts the
  // comparison. For DXToolbarChangeDirectionResult, 8 passes and 9 is refused.
  if (raw > DXEnumRawValue(DXEnumTraits<E>::last)) return std::nullopt;
  // The cast checks nothing itself; it relies on the two tests above to yield a named case.
  return static_cast<E>(raw);
}

// Zero is Unknown, so a value-initialised state does not read as Off.
enum class DXBlackScreenState : std::uint64_t {
  Unknown = 0,
  Off = 1,
  On = 2,
  Activating = 3,
  Unsupported = 4
};
template <>
struct DXEnumTraits<DXBlackScreenState> {
  static constexpr DXBlackScreenState last = DXBlackScreenState::Unsupported;
};

// The signed 64-bit raw type equals the argument type of DXCompletion, so a value received there
// can go to DXEnumFromRaw without a cast.
enum class DXToolbarCtrlAltDeleteResult : std::int64_t { Success = 0, Failed = 1, NotAllowed = 2 };
template <>
struct DXEnumTraits<DXToolbarCtrlAltDeleteResult> {
  static constexpr DXToolbarCtrlAltDeleteResult last = DXToolbarCtrlAltDeleteResult::NotAllowed;
};

enum class DXToolbarShowBlackScreenResult : std::int64_t {
  Success = 0,
  Failed = 1,
  NotAllowed = 2,
  DriverMissing = 3
};
template <>
struct DXEnumTraits<DXToolbarShowBlackScreenResult> {
  static constexpr DXToolbarShowBlackScreenResult last =
      DXToolbarShowBlackScreenResult::DriverMissing;
};

// Shares 0 to 2 with DXToolbarShowBlackScreenResult but not 3, which is DriverMissing there and
// NotSupported here. A raw result has to be read with the enumeration of its own action.
enum class DXToolbarShowDisableServerInputResult : std::int64_t {
  Success = 0,
  Failed = 1,
  NotAllowed = 2,
  NotSupported = 3
};
template <>
struct DXEnumTraits<DXToolbarShowDisableServerInputResult> {
  static constexpr DXToolbarShowDisableServerInputResult last =
      DXToolbarShowDisableServerInputResult::NotSupported;
};

// DXRemoteScriptingMenuItemViewModelImpl compares the raw value with 1, so renumbering
// RunAsAdministrator would change which items it updates without a compile error.
enum class DXScriptType : std::uint64_t { Standard = 0, RunAsAdministrator = 1 };
template <>
struct DXEnumTraits<DXScriptType> {
  static constexpr DXScriptType last = DXScriptType::RunAsAdministrator;
};

enum class DXRemoteScriptingState : std::uint64_t {
  Unknown = 0,
  Unavailable = 1,
  Idle = 2,
  Downloading = 3,
  Running = 4,
  Finished = 5,
  Failed = 6
};
template <>
struct DXEnumTraits<DXRemoteScriptingState> {
  static constexpr DXRemoteScriptingState last = DXRemoteScriptingState::Failed;
};

enum class DXRemoteScriptingRunAsAdminState : std::uint64_t {
  Unknown = 0,
  Unavailable = 1,
  Off = 2,
  On = 3,
  NotPermitted = 4
};
template <>
struct DXEnumTraits<DXRemoteScriptingRunAsAdminState> {
  static constexpr DXRemoteScriptingRunAsAdminState last =
      DXRemoteScriptingRunAsAdminState::NotPermitted;
};

enum class DXRemotePrintingActionType : std::uint64_t {
  None = 0,
  PrintDocument = 1,
  OpenSystemPrintingWindow = 2,
  OpenDocument = 3
};
template <>
struct DXEnumTraits<DXRemotePrintingActionType> {
  static constexpr DXRemotePrintingActionType last = DXRemotePrintingActionType::OpenDocument;
};

// Matches DXRCSessionInfoParticipantSwitchSidesResult from 0 to 6 and then diverges: 7 is
// AlreadyPending here and PartnerBusy there. Translate between the two by case, not by number.
enum class DXToolbarChangeDirectionResult : std::int64_t {
  Success = 0,
  Failed = 1,
  Denied = 2,
  Restricted = 3,
  TimedOut = 4,
  Cancelled = 5,
  NotSupported = 6,
  AlreadyPending = 7,
  PartnerBusy = 8
};
template <>
struct DXEnumTraits<DXToolbarChangeDirectionResult> {
  static constexpr DXToolbarChangeDirectionResult last =
      DXToolbarChangeDirectionResult::PartnerBusy;
};

enum class DXToolbarAskForRemoteControlAccessResult : std::int64_t { Success = 0, Failed = 1 };
template <>
struct DXEnumTraits<DXToolbarAskForRemoteControlAccessResult> {
  static constexpr DXToolbarAskForRemoteControlAccessResult last =
      DXToolbarAskForRemoteControlAccessResult::Failed;
};

enum class DXRemoteScriptingDownloadStatus : std::uint64_t {
  Started = 0,
  Finished = 1,
  Failed = 2
};
template <>
struct DXEnumTraits<DXRemoteScriptingDownloadStatus> {
  static constexpr DXRemoteScriptingDownloadStatus last = DXRemoteScriptingDownloadStatus::Failed;
};

enum class DXToolbarRemoteRebootResult : std::int64_t { Success = 0, Failed = 1, Cancelled = 2 };
template <>
struct DXEnumTraits<DXToolbarRemoteRebootResult> {
  static constexpr DXToolbarRemoteRebootResult last = DXToolbarRemoteRebootResult::Cancelled;
};

enum class DXToolbarChangeScreenResolutionResult : std::int64_t { Success = 0, Failed = 1 };
template <>
struct DXEnumTraits<DXToolbarChangeScreenResolutionResult> {
  static constexpr DXToolbarChangeScreenResolutionResult last =
      DXToolbarChangeScreenResolutionResult::Failed;
};

enum class DXRemotePrintingErrorType : std::uint64_t {
  Unknown = 0,
  DriverMissing = 1,
  DriverInstallFailed = 2,
  PrinterUnavailable = 3,
  TransferFailed = 4,
  DocumentTooLarge = 5,
  UnsupportedFormat = 6,
  PermissionDenied = 7,
  Cancelled = 8,
  TimedOut = 9
};
template <>
struct DXEnumTraits<DXRemotePrintingErrorType> {
  static constexpr DXRemotePrintingErrorType last = DXRemotePrintingErrorType::TimedOut;
};

// Has no failure case, unlike DXRemoteScriptingDownloadStatus: raw 2 is Failed there and is
// refused here.
enum class DXRemotePrintingTransferStatusType : std::uint64_t { Started = 0, Finished = 1 };
template <>
struct DXEnumTraits<DXRemotePrintingTransferStatusType> {
  static constexpr DXRemotePrintingTransferStatusType last =
      DXRemotePrintingTransferStatusType::Finished;
};

enum class DXToolbarWinUIControlEventsResult : std::int64_t { Success = 0, Failed = 1 };
template <>
struct DXEnumTraits<DXToolbarWinUIControlEventsResult> {
  static constexpr DXToolbarWinUIControlEventsResult last =
      DXToolbarWinUIControlEventsResult::Failed;
};

// The raw type is one byte, so a 64-bit value has to be range-checked by the caller before it is
// narrowed for DXEnumFromRaw.
enum class DXInstantSupportPromptType : std::uint8_t {
  Standard = 0,
  TrustedSupporter = 1,
  UnknownSupporter = 2
};
template <>
struct DXEnumTraits<DXInstantSupportPromptType> {
  static constexpr DXInstantSupportPromptType last = DXInstantSupportPromptType::UnknownSupporter;
};

enum class DXRCSessionInfoParticipantType : std::uint64_t { Supporter = 0, Customer = 1 };
template <>
struct DXEnumTraits<DXRCSessionInfoParticipantType> {
  static constexpr DXRCSessionInfoParticipantType last = DXRCSessionInfoParticipantType::Customer;
};

enum class DXRCSessionInfoParticipantSwitchSidesResult : std::int64_t {
  Success = 0,
  Failed = 1,
  Denied = 2,
  Restricted = 3,
  TimedOut = 4,
  Cancelled = 5,
  NotSupported = 6,
  PartnerBusy = 7
};
template <>
struct DXEnumTraits<DXRCSessionInfoParticipantSwitchSidesResult> {
  static constexpr DXRCSessionInfoParticipantSwitchSidesResult last =
      DXRCSessionInfoParticipantSwitchSidesResult::PartnerBusy;
};

// A step inserted before Custom would shift the raw values after it; append after 17 instead and
// move `last`.
enum class DXQuickStepType : std::uint64_t {
  SystemInformation = 0,
  ProcessList = 1,
  ServiceList = 2,
  EventLog = 3,
  CommandPrompt = 4,
  PowerShell = 5,
  Terminal = 6,
  TaskManager = 7,
  ControlPanel = 8,
  DeviceManager = 9,
  RegistryEditor = 10,
  NetworkSettings = 11,
  SystemSettings = 12,
  ActivityMonitor = 13,
  Console = 14,
  DiskUtility = 15,
  KeychainAccess = 16,
  Custom = 17
};
template <>
struct DXEnumTraits<DXQuickStepType> {
  static constexpr DXQuickStepType last = DXQuickStepType::Custom;
};

// DXQuickStepsMenuItemViewModelImpl tests for raw value 1 when it is built, so Available has to
// keep that number.
enum class DXQuickStepAvailable : std::uint64_t {
  Unknown = 0,
  Available = 1,
  NotSupported = 2,
  NotPermitted = 3,
  PartnerTooOld = 4,
  Disabled = 5
};
template <>
struct DXEnumTraits<DXQuickStepAvailable> {
  static constexpr DXQuickStepAvailable last = DXQuickStepAvailable::Disabled;
};

// Not interchangeable with DXQuickStepAvailable despite the same raw type and range: 1 is
// Unavailable here and Available there.
enum class DXQuickStepsState : std::uint64_t {
  Unknown = 0,
  Unavailable = 1,
  Disabled = 2,
  Enabled = 3,
  Loading = 4,
  Failed = 5
};
template <>
struct DXEnumTraits<DXQuickStepsState> {
  static constexpr DXQuickStepsState last = DXQuickStepsState::Failed;
};

// Signed, while the other state enumerations here are unsigned, so a std::uint64_t raw value does
// not compile. Zero is Stopped; there is no Unknown case.
enum class DXSessionRecordingState : std::int64_t {
  Stopped = 0,
  Recording = 1,
  Paused = 2,
  Unavailable = 3
};
template <>
struct DXEnumTraits<DXSessionRecordingState> {
  static constexpr DXSessionRecordingState last = DXSessionRecordingState::Unavailable;
};

// Does not follow the pattern of 0 for success and 1 for failure: 1 is Paused, and failure is 3 or
// 4. A shared check for 1 would misread a pause as a failure.
enum class DXSessionRecordingActionsToggleResult : std::int64_t {
  Started = 0,
  Paused = 1,
  Resumed = 2,
  Failed = 3,
  NotAllowed = 4
};
template <>
struct DXEnumTraits<DXSessionRecordingActionsToggleResult> {
  static constexpr DXSessionRecordingActionsToggleResult last =
      DXSessionRecordingActionsToggleResult::NotAllowed;
};

enum class DXSessionRecordingActionsStopResult : std::int64_t { Stopped = 0, Failed = 1 };
template <>
struct DXEnumTraits<DXSessionRecordingActionsStopResult> {
  static constexpr DXSessionRecordingActionsStopResult last =
      DXSessionRecordingActionsStopResult::Failed;
};

enum class DXToolbarRemoveWallpaperResult : std::int64_t { Success = 0, Failed = 1 };
template <>
struct DXEnumTraits<DXToolbarRemoveWallpaperResult> {
  static constexpr DXToolbarRemoveWallpaperResult last = DXToolbarRemoveWallpaperResult::Failed;
};

enum class DXRemoteActionErrorType : std::uint64_t {
  Unknown = 0,
  NotSupported = 1,
  NotPermitted = 2,
  PartnerTooOld = 3,
  TimedOut = 4,
  Cancelled = 5,
  Failed = 6
};
template <>
struct DXEnumTraits<DXRemoteActionErrorType> {
  static constexpr DXRemoteActionErrorType last = DXRemoteActionErrorType::Failed;
};

#include <functional>

// The completion of an action: it receives the raw value of the action's result enumeration.
using DXCompletion = std::function<void(std::int64_t)>;
