#pragma once

// The installer states: the one vocabulary in which every installer program reports progress and
// outcome (and the daemon's exit code). Constant tables, no state.

#include <cstdint>

enum OVNInstallerState : std::int64_t {
  OVNInstallerStateSuccess = 0,
  OVNInstallerStateFailed = 1,
  OVNInstallerStateNotImplemented = 2,
  OVNInstallerStateIncompatibleProduct = 3,
  OVNInstallerStateInsufficientDiskSpace = 4,
  OVNInstallerStateSignatureInvalid = 5,
  OVNInstallerStateInstallerDamaged = 6,
  OVNInstallerStateAuthenticationFailed = 7,
  OVNInstallerStateFixFailed = 8,
  OVNInstallerStateInstallFailed = 9,
  OVNInstallerStateCacheUpdateFailed = 10,
  OVNInstallerStatePreparing = 11,
  OVNInstallerStateRestoring = 12,
  OVNInstallerStateFixing = 13,
  OVNInstallerStateDownloading = 14,
  OVNInstallerStateInstalling = 15,
  OVNInstallerStateValidating = 16,
  OVNInstallerStateRunningExecutables = 17,
  OVNInstallerStateStartingServices = 18,
  OVNInstallerStateStoppingServices = 19,
  OVNInstallerStateRemoving = 20,
  OVNInstallerStateUserCancelled = 21,
  OVNInstallerStateSetup = 22,
  OVNInstallerStateRetailing = 23,
  OVNInstallerStateReadyToDownload = 24,
  OVNInstallerStatePreparingDownload = 25,
  OVNInstallerStateExternalFileMissing = 26,
  OVNInstallerStateExternalComponentDamaged = 27,
  OVNInstallerStateRemoveFailed = 28,
  OVNInstallerStateErrorReceived = 29,
  OVNInstallerStatePathInsecure = 30,
  OVNInstallerStateDownloaded = 31,
  OVNInstallerStateInstalled = 32,
  OVNInstallerStateConfigured = 33,
  OVNInstallerStateAuthorizationFailed = 34,
  OVNInstallerStateTamperAuthenticationFailed = 35,
  OVNInstallerStateIncompatibleSystem = 36,
  OVNInstallerStateUmaskMisconfigured = 37,
  OVNInstallerStateAlreadyInstalled = 38,
  OVNInstallerStateConfigurationInvalid = 39,
  OVNInstallerStateConfigDFailed = 40,
  OVNInstallerStateDeploymentTokenRequested = 41,
  OVNInstallerStateDeploymentTokenReceived = 42,
  OVNInstallerStateDeploymentTokenFailed = 43,
  OVNInstallerStateInvalidProductCombination = 44,
  OVNInstallerStateInvalidOSVersion = 45,
  OVNInstallerStateUnassigned46 = 46,
  OVNInstallerStateDownloadFailed = 47,
  OVNInstallerStateRegistrationFailed = 48,
  OVNInstallerStateUnassigned49 = 49,
  OVNInstallerStateRegistering = 50,
};

// Range tests compare the value as unsigned, so a negative state behaves like a very large one.
bool isFailureState(std::int64_t state);
bool isCompletionState(std::int64_t state);
bool isRetryState(std::int64_t state);
// The state's message text; "Unknown state" for values outside 0..50.
const char* getNameForState(std::int64_t state);
