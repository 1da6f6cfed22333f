/*
 * Supplies test doubles for the view model, factory and delegate interfaces, so that a test can
 * hand an object to code that expects one. State lives in public fields, which getters return by
 * value and setters overwrite without telling anyone; a test fills the fields, then runs the code
 * under test. Action methods have empty bodies, so they neither change a field nor call a
 * completion or reply passed to them. Methods that create objects return null, and links between
 * objects start null, so a test assigns or overrides the pieces its path needs beforehand.
 */
#pragma once

// Do-nothing implementations of every interface of the framework: hosts write real ones; tests
// derive from these and override what they watch. Properties hold their value in a public field.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remotesession/DXUISessionRemoteControlViewModels/DXConnectorViewModels.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXSessionPanelViewModels.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXToolbarViewModels.h"

// Holds the toolbar as a whole: two plain properties and a set of shared links to its parts. Each
// link is separate, so assigning one part leaves the others null, and a test of a single part
// needs to fill just that one.
struct NullDXToolbarViewModelComposition : DXToolbarViewModelComposition {
  std::string title() const override { return title_; }
  // Copies the text into the field, so the caller's string can change or be destroyed afterwards
  // without affecting what title() returns.
  void setTitle(const std::string& v) override { title_ = v; }
  bool controlsEnabled() const override { return controlsEnabled_; }
  // Changes this flag alone. The parts keep their own enabled flags, so setting false here does
  // not make qualityMenuEnabled() of an attached quality part return false.
  void setControlsEnabled(bool v) override { controlsEnabled_ = v; }
  std::shared_ptr<DXConnectionInfoViewModelFactory> connectionInfoViewModelFactory()
      const override {
    // Returns a copy of the shared pointer, so the caller shares ownership and the object outlives
    // a later reassignment of the field. The same holds for the other links below.
    return connectionInfoViewModelFactory_;
  }
  std::shared_ptr<DXCustomQualityViewModelFactory> customQualityViewModelFactory() const override {
    return customQualityViewModelFactory_;
  }
  std::shared_ptr<DXSessionCommentViewModelFactory> sessionCommentViewModelFactory()
      const override {
    return sessionCommentViewModelFactory_;
  }
  std::shared_ptr<DXSessionRecordingActionsViewModel> sessionRecordingViewModel() const override {
    return sessionRecordingViewModel_;
  }
  std::shared_ptr<DXToolbarCommunicationViewModel> communicationViewModel() const override {
    return communicationViewModel_;
  }
  std::shared_ptr<DXToolbarLeaveStickyNoteViewModel> leaveStickyNoteViewModel() const override {
    return leaveStickyNoteViewModel_;
  }
  std::shared_ptr<DXToolbarQualityViewModel> qualityViewModel() const override {
    return qualityViewModel_;
  }
  std::shared_ptr<DXToolbarRemoteInteractionViewModel> remoteInteractionViewModel() const override {
    return remoteInteractionViewModel_;
  }
  std::shared_ptr<DXToolbarSessionSummaryViewModel> sessionSummaryViewModel() const override {
    return sessionSummaryViewModel_;
  }
  std::shared_ptr<DXToolbarRemoteMonitorViewModel> remoteMonitorViewModel() const override {
    return remoteMonitorViewModel_;
  }
  std::shared_ptr<DXToolbarRemotePrintingViewModel> remotePrintingViewModel() const override {
    return remotePrintingViewModel_;
  }
  std::shared_ptr<DXToolbarRemoteUpdateViewModel> remoteUpdateViewModel() const override {
    return remoteUpdateViewModel_;
  }
  std::shared_ptr<DXToolbarSessionInteractionViewModel> sessionInteractionViewModel()
      const override {
    return sessionInteractionViewModel_;
  }
  std::shared_ptr<DXToolbarWidgetActivationViewModel> toolbarWidgetActivationViewModel()
      const override {
    return toolbarWidgetActivationViewModel_;
  }
  std::shared_ptr<DXToolbarWinUIControlEventsViewModel> winUIControlEventsViewModel()
      const override {
    return winUIControlEventsViewModel_;
  }
  // Leads to another composition, not to a leaf part. The dashboard's own view model is reached
  // through viewModel() of the returned object, so both levels have to be filled for a test to get
  // there.
  std::shared_ptr<DXDashboardViewModelComposition> dashboardViewModelComposition() const override {
    return dashboardViewModelComposition_;
  }
  std::shared_ptr<DXToolbarQuickStepsViewModel> quickStepsViewModel() const override {
    return quickStepsViewModel_;
  }
  std::shared_ptr<DXToolbarRemoteScriptingViewModel> remoteScriptingViewModel() const override {
    return remoteScriptingViewModel_;
  }
  std::shared_ptr<DXToolbarInvitationViewModelFactory> invitationViewModelFactory() const override {
    return invitationViewModelFactory_;
  }
  std::string title_{};
  // The braces matter on a bool: without them a default-initialised object would hold an
  // indeterminate value, and reading it would be undefined behaviour. With them the toolbar starts
  // out disabled.
  bool controlsEnabled_{};
  // A shared pointer is null with or without the braces. Code under test that dereferences a link
  // without checking it needs the field filled first.
  std::shared_ptr<DXConnectionInfoViewModelFactory> connectionInfoViewModelFactory_{};
  std::shared_ptr<DXCustomQualityViewModelFactory> customQualityViewModelFactory_{};
  std::shared_ptr<DXSessionCommentViewModelFactory> sessionCommentViewModelFactory_{};
  std::shared_ptr<DXSessionRecordingActionsViewModel> sessionRecordingViewModel_{};
  std::shared_ptr<DXToolbarCommunicationViewModel> communicationViewModel_{};
  std::shared_ptr<DXToolbarLeaveStickyNoteViewModel> leaveStickyNoteViewModel_{};
  std::shared_ptr<DXToolbarQualityViewModel> qualityViewModel_{};
  std::shared_ptr<DXToolbarRemoteInteractionViewModel> remoteInteractionViewModel_{};
  std::shared_ptr<DXToolbarSessionSummaryViewModel> sessionSummaryViewModel_{};
  std::shared_ptr<DXToolbarRemoteMonitorViewModel> remoteMonitorViewModel_{};
  std::shared_ptr<DXToolbarRemotePrintingViewModel> remotePrintingViewModel_{};
  std::shared_ptr<DXToolbarRemoteUpdateViewModel> remoteUpdateViewModel_{};
  std::shared_ptr<DXToolbarSessionInteractionViewModel> sessionInteractionViewModel_{};
  std::shared_ptr<DXToolbarWidgetActivationViewModel> toolbarWidgetActivationViewModel_{};
  std::shared_ptr<DXToolbarWinUIControlEventsViewModel> winUIControlEventsViewModel_{};
  std::shared_ptr<DXDashboardViewModelComposition> dashboardViewModelComposition_{};
  std::shared_ptr<DXToolbarQuickStepsViewModel> quickStepsViewModel_{};
  std::shared_ptr<DXToolbarRemoteScriptingViewModel> remoteScriptingViewModel_{};
  std::shared_ptr<DXToolbarInvitationViewModelFactory> invitationViewModelFactory_{};
};

// The flags, the state and the duration are independent fields. A test that wants a paused
// recording has to set the state and the start/resume, pause and stop flags itself, as nothing
// derives one from another.
struct NullDXSessionRecordingActionsViewModel : DXSessionRecordingActionsViewModel {
  bool sessionRecordVisible() const override { return sessionRecordVisible_; }
  bool sessionRecordEnabled() const override { return sessionRecordEnabled_; }
  DXSessionRecordingState sessionRecordState() const override { return sessionRecordState_; }
  bool sessionRecordStartResumeEnabled() const override { return sessionRecordStartResumeEnabled_; }
  bool sessionRecordPauseEnabled() const override { return sessionRecordPauseEnabled_; }
  bool sessionRecordStopEnabled() const override { return sessionRecordStopEnabled_; }
  double durationInSeconds() const override { return durationInSeconds_; }
  // The completion is dropped without being run, so code that waits for it hears nothing back.
  // Override this to run the completion or count the calls. sessionRecordState_ stays as the test
  // left it.
  void toggleScreenRecording(DXCompletion) override {}
  void stopScreenRecording(DXCompletion) override {}
  bool sessionRecordVisible_{};
  bool sessionRecordEnabled_{};
  // Value-initialised, so if the type is an enumeration it starts at zero, whichever enumerator
  // that is. A test that depends on the state should assign it by name instead of relying on the
  // default.
  DXSessionRecordingState sessionRecordState_{};
  bool sessionRecordStartResumeEnabled_{};
  bool sessionRecordPauseEnabled_{};
  bool sessionRecordStopEnabled_{};
  // No clock drives this value. To imitate time passing, a test writes the field between reads,
  // for example 59.0 and then 61.0 to cross a minute.
  double durationInSeconds_{};
};

// Visible and enabled are separate answers about the same feature: widgetChatVisible_ can be true
// while widgetChatEnabled_ is false, which lets a test check a control that is shown but cannot be
// used. File transfer has just an enabled flag here.
struct NullDXToolbarCommunicationViewModel : DXToolbarCommunicationViewModel {
  bool askForAccessVisible() const override { return askForAccessVisible_; }
  bool commentAfterSessionVisible() const override { return commentAfterSessionVisible_; }
  bool changeDirectionVisible() const override { return changeDirectionVisible_; }
  bool inviteParticipantVisible() const override { return inviteParticipantVisible_; }
  bool widgetChatVisible() const override { return widgetChatVisible_; }
  bool widgetVideoVisible() const override { return widgetVideoVisible_; }
  bool widgetVoIPVisible() const override { return widgetVoIPVisible_; }
  bool widgetWhiteBoardVisible() const override { return widgetWhiteBoardVisible_; }
  bool fileTransferEnabled() const override { return fileTransferEnabled_; }
  bool inviteParticipantEnabled() const override { return inviteParticipantEnabled_; }
  bool remoteAudioEnabled() const override { return remoteAudioEnabled_; }
  bool changeDirectionEnabled() const override { return changeDirectionEnabled_; }
  bool widgetChatEnabled() const override { return widgetChatEnabled_; }
  // Kept apart from widgetChatEnabled(): turning chat on in a test leaves this answer false until
  // its own field is set.
  bool inSessionChatAccessControlAllowed() const override {
    return inSessionChatAccessControlAllowed_;
  }
  bool widgetFileBoxEnabled() const override { return widgetFileBoxEnabled_; }
  bool fileShareLocalEnabled() const override { return fileShareLocalEnabled_; }
  bool widgetVideoEnabled() const override { return widgetVideoEnabled_; }
  bool widgetVoIPEnabled() const override { return widgetVoIPEnabled_; }
  bool widgetWhiteBoardEnabled() const override { return widgetWhiteBoardEnabled_; }
  std::int64_t remoteAudioState() const override { return remoteAudioState_; }
  // The request leaves no trace: the completion is discarded and askForAccessVisible_ keeps its
  // value, so a repeated request looks the same as the first.
  void askForRemoteControlAccess(DXCompletion) override {}
  void changeDirection(DXCompletion) override {}
  // Leaves remoteAudioState_ alone: with the field at 1, a call still leaves 1. To imitate a real
  // toggle, override this and change the field there.
  void toggleRemoteSound() override {}
  bool askForAccessVisible_{};
  bool commentAfterSessionVisible_{};
  bool changeDirectionVisible_{};
  bool inviteParticipantVisible_{};
  bool widgetChatVisible_{};
  bool widgetVideoVisible_{};
  bool widgetVoIPVisible_{};
  bool widgetWhiteBoardVisible_{};
  bool fileTransferEnabled_{};
  bool inviteParticipantEnabled_{};
  bool remoteAudioEnabled_{};
  bool changeDirectionEnabled_{};
  bool widgetChatEnabled_{};
  bool inSessionChatAccessControlAllowed_{};
  bool widgetFileBoxEnabled_{};
  bool fileShareLocalEnabled_{};
  bool widgetVideoEnabled_{};
  bool widgetVoIPEnabled_{};
  bool widgetWhiteBoardEnabled_{};
  std::int64_t remoteAudioState_{};
};

// leaveStickyNote() consults neither flag and can be called while leaveStickyNoteEnabled_ is
// false. A test that a disabled control sends nothing has to override the method and count its
// calls.
struct NullDXToolbarLeaveStickyNoteViewModel : DXToolbarLeaveStickyNoteViewModel {
  bool leaveStickyNoteEnabled() const override { return leaveStickyNoteEnabled_; }
  bool stickyNoteVisible() const override { return stickyNoteVisible_; }
  void leaveStickyNote() override {}
  bool leaveStickyNoteEnabled_{};
  bool stickyNoteVisible_{};
};

// The four modes auto, custom, quality and speed each have their own state, and no rule here makes
// them exclusive. To present speed as the one chosen, set qualityOptimizeSpeedState_ and leave the
// other three at 0.
struct NullDXToolbarQualityViewModel : DXToolbarQualityViewModel {
  bool qualityAutoSelectEnabled() const override { return qualityAutoSelectEnabled_; }
  bool qualityCustomEnabled() const override { return qualityCustomEnabled_; }
  // Not combined with the flags of the single modes: the menu can report enabled while all modes
  // are disabled, and the other way round.
  bool qualityMenuEnabled() const override { return qualityMenuEnabled_; }
  bool qualityOptimizeQualityEnabled() const override { return qualityOptimizeQualityEnabled_; }
  bool qualityOptimizeSpeedEnabled() const override { return qualityOptimizeSpeedEnabled_; }
  bool removeWallpaperEnabled() const override { return removeWallpaperEnabled_; }
  bool showRemoteCursorEnabled() const override { return showRemoteCursorEnabled_; }
  std::int64_t qualityAutoSelectState() const override { return qualityAutoSelectState_; }
  std::int64_t qualityCustomState() const override { return qualityCustomState_; }
  std::int64_t qualityOptimizeQualityState() const override { return qualityOptimizeQualityState_; }
  std::int64_t qualityOptimizeSpeedState() const override { return qualityOptimizeSpeedState_; }
  std::int64_t removeWallpaperState() const override { return removeWallpaperState_; }
  std::int64_t showRemoteCursorState() const override { return showRemoteCursorState_; }
  // The two toggles differ in shape: the wallpaper one takes a completion, which is discarded,
  // while this one takes nothing. Neither changes showRemoteCursorState_ or removeWallpaperState_.
  void toggleRemoteCursor() override {}
  void toggleRemoveWallpaper(DXCompletion) override {}
  // Selecting a mode leaves all four mode states as they were. A test that selects auto and then
  // expects qualityAutoSelectState() to move away from 0 has to override this method.
  void selectQualityAuto() override {}
  void selectQualityCustom() override {}
  void selectQualityQuality() override {}
  void selectQualitySpeed() override {}
  bool qualityAutoSelectEnabled_{};
  bool qualityCustomEnabled_{};
  bool qualityMenuEnabled_{};
  bool qualityOptimizeQualityEnabled_{};
  bool qualityOptimizeSpeedEnabled_{};
  bool removeWallpaperEnabled_{};
  bool showRemoteCursorEnabled_{};
  std::int64_t qualityAutoSelectState_{};
  std::int64_t qualityCustomState_{};
  std::int64_t qualityOptimizeQualityState_{};
  std::int64_t qualityOptimizeSpeedState_{};
  std::int64_t removeWallpaperState_{};
  std::int64_t showRemoteCursorState_{};
};

// blackScreenState_ and blackScreenOnDisableInputState_ are unrelated here and differ in type: the
// first is a DXBlackScreenState, the second a plain integer. Setting one does not move the other,
// so a test sets both when its scenario involves both.
struct NullDXToolbarRemoteInteractionViewModel : DXToolbarRemoteInteractionViewModel {
  bool blackScreenVisible() const override { return blackScreenVisible_; }
  bool disablePartnerInputVisible() const override { return disablePartnerInputVisible_; }
  bool ctrlAltDelEnabled() const override { return ctrlAltDelEnabled_; }
  bool blackScreenOnDisableInputEnabled() const override {
    return blackScreenOnDisableInputEnabled_;
  }
  bool disablePartnerInputEnabled() const override { return disablePartnerInputEnabled_; }
  std::int64_t blackScreenOnDisableInputState() const override {
    return blackScreenOnDisableInputState_;
  }
  std::int64_t disablePartnerInputState() const override { return disablePartnerInputState_; }
  DXBlackScreenState blackScreenState() const override { return blackScreenState_; }
  // Nothing is sent, whatever ctrlAltDelEnabled_ says, and the completion is not run. An override
  // that imitates success or failure has to give the parameter a name and run it itself.
  void sendCtrlAltDelete(DXCompletion) override {}
  void sendShowBlackScreen(DXCompletion) override {}
  // Leaves disablePartnerInputState_ unchanged however often it is called: two calls do not flip
  // it on and off again.
  void sendDisableServerInput(DXCompletion) override {}
  bool blackScreenVisible_{};
  bool disablePartnerInputVisible_{};
  bool ctrlAltDelEnabled_{};
  bool blackScreenOnDisableInputEnabled_{};
  bool disablePartnerInputEnabled_{};
  std::int64_t blackScreenOnDisableInputState_{};
  std::int64_t disablePartnerInputState_{};
  DXBlackScreenState blackScreenState_{};
};

// The monitor count, the names, the selected number and the resolutions are unlinked fields. With
// two entries in monitorNames_, numberOfMonitors() still returns 0 until numberOfMonitors_ is set
// to 2, so the test has to keep them consistent.
struct NullDXToolbarRemoteMonitorViewModel : DXToolbarRemoteMonitorViewModel {
  // A callback whose argument is itself a callback: the outer function receives a reply function,
  // and the answer travels back as that reply's bool. While unset it is empty, and calling an
  // empty std::function throws std::bad_function_call, so callers check it first.
  std::function<void(std::function<void(bool)>)> promptMultipleMonitorsBlockCallback()
      const override {
    return promptMultipleMonitorsBlockCallback_;
  }
  void setPromptMultipleMonitorsBlockCallback(
      std::function<void(std::function<void(bool)>)> v) override {
    // Moves out of the by-value parameter, which spares a second copy of the callable. Passing an
    // empty function clears the callback.
    promptMultipleMonitorsBlockCallback_ = std::move(v);
  }
  bool changeScreenResolutionEnabled() const override { return changeScreenResolutionEnabled_; }
  bool refreshEnabled() const override { return refreshEnabled_; }
  bool selectMonitorEnabled() const override { return selectMonitorEnabled_; }
  bool singleWindowEnabled() const override { return singleWindowEnabled_; }
  bool wholeDesktopEnabled() const override { return wholeDesktopEnabled_; }
  std::int64_t scaledScalingState() const override { return scaledScalingState_; }
  std::int64_t singleWindowState() const override { return singleWindowState_; }
  platform::foundation::Size remoteOriginalResolution() const override {
    return remoteOriginalResolution_;
  }
  std::int32_t selectedMonitor() const override { return selectedMonitor_; }
  // Unsigned and 64 bits wide, while selectedMonitor() is signed and 32 bits wide. In a direct
  // comparison a selected number of -1 is converted to 18446744073709551615 and no longer looks
  // smaller than the count, so convert deliberately.
  std::uint64_t numberOfMonitors() const override { return numberOfMonitors_; }
  // Returns a copy of the whole list. A begin() and an end() taken from two separate calls belong
  // to different vectors, so store the result before iterating over it.
  std::vector<std::string> monitorNames() const override { return monitorNames_; }
  // Copies the vector but shares its elements: a changed identifier_ on an entry is seen through
  // lists fetched earlier, while a newly appended entry is not.
  std::vector<std::shared_ptr<DXToolbarScreenResolutionViewModel>> screenResolutions()
      const override {
    return screenResolutions_;
  }
  // Neither opening nor selecting a monitor writes selectedMonitor_, and the number is not checked
  // against the count: 7 is accepted with two monitors set.
  void openMonitorWithNumber(std::int32_t) override {}
  void selectMonitorWithNumber(std::int32_t) override {}
  void sendRefresh() override {}
  void toggleSingleWindow() override {}
  // Drops both the identifier and the completion, and leaves remoteOriginalResolution_ as it is.
  // Override this to record which identifier was asked for.
  void changeToScreenResolutionWithIdentifier(std::uint32_t, DXCompletion) override {}
  // Needs no braces: the default constructor of std::function makes it empty, and an empty one
  // tests false in a condition.
  std::function<void(std::function<void(bool)>)> promptMultipleMonitorsBlockCallback_;
  bool changeScreenResolutionEnabled_{};
  bool refreshEnabled_{};
  bool selectMonitorEnabled_{};
  bool singleWindowEnabled_{};
  bool wholeDesktopEnabled_{};
  std::int64_t scaledScalingState_{};
  std::int64_t singleWindowState_{};
  platform::foundation::Size remoteOriginalResolution_{};
  std::int32_t selectedMonitor_{};
  std::uint64_t numberOfMonitors_{};
  std::vector<std::string> monitorNames_{};
  std::vector<std::shared_ptr<DXToolbarScreenResolutionViewModel>> screenResolutions_{};
};

// An entry for the screenResolutions_ list of the monitor double. The identifier is 0 in each new
// object, so two untouched entries share it; give them distinct numbers, such as 1 and 2, when a
// lookup is tested.
struct NullDXToolbarScreenResolutionViewModel : DXToolbarScreenResolutionViewModel {
  std::uint64_t identifier() const override { return identifier_; }
  platform::foundation::Size resolution() const override { return resolution_; }
  std::uint64_t identifier_{};
  platform::foundation::Size resolution_{};
};

// Availability does not limit the other two answers: remotePrintingEnabled_ can be true with
// remotePrintingAvailable_ false, so a test can build unusual combinations and see which answer
// the code consults.
struct NullDXToolbarRemotePrintingViewModel : DXToolbarRemotePrintingViewModel {
  bool remotePrintingAvailable() const override { return remotePrintingAvailable_; }
  bool remotePrintingEnabled() const override { return remotePrintingEnabled_; }
  std::int64_t remotePrintingState() const override { return remotePrintingState_; }
  // Leaves remotePrintingState_ as it was: 0 stays 0 after one call or ten, so the state does not
  // show whether the method ran.
  void toogleRemotePrinting() override {}
  bool remotePrintingAvailable_{};
  bool remotePrintingEnabled_{};
  std::int64_t remotePrintingState_{};
};

// Sending the update leaves remoteUpdateEnabled_ as it was, so a button bound to it does not
// become disabled after a click unless the test overrides sendRemoteUpdate() or writes the field.
struct NullDXToolbarRemoteUpdateViewModel : DXToolbarRemoteUpdateViewModel {
  bool remoteUpdateAvailable() const override { return remoteUpdateAvailable_; }
  bool remoteUpdateEnabled() const override { return remoteUpdateEnabled_; }
  void sendRemoteUpdate() override {}
  bool remoteUpdateAvailable_{};
  bool remoteUpdateEnabled_{};
};

// Mixes two kinds of state: three integers that the code under test can write through setters, and
// flags that have just a getter and are changed by the test through the fields. The integers start
// at 0 and the flags at false.
struct NullDXToolbarSessionInteractionViewModel : DXToolbarSessionInteractionViewModel {
  // Hands out a weak pointer, so the caller has to lock() it and check for null. The result is
  // null when no delegate was set or when the delegate has been destroyed.
  std::weak_ptr<DXToolbarSessionInteractionDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<DXToolbarSessionInteractionDelegate> v) override {
    // Weak storage keeps a delegate that owns this object from forming an ownership cycle. The
    // test must hold its own shared pointer: a delegate passed as a temporary make_shared result
    // has expired by the end of the statement.
    delegate_ = std::move(v);
  }
  bool autoLockOnSessionEndEnabled() const override { return autoLockOnSessionEndEnabled_; }
  bool ctrlAltDeleteVisible() const override { return ctrlAltDeleteVisible_; }
  bool lockComputerEnabled() const override { return lockComputerEnabled_; }
  bool lockMenuEnabled() const override { return lockMenuEnabled_; }
  bool remoteLogoffEnabled() const override { return remoteLogoffEnabled_; }
  bool remoteRebootEnabled() const override { return remoteRebootEnabled_; }
  bool remoteRebootMenuEnabled() const override { return remoteRebootMenuEnabled_; }
  bool remoteSafeRebootEnabled() const override { return remoteSafeRebootEnabled_; }
  bool sendSystemKeyCombinationsEnabled() const override {
    return sendSystemKeyCombinationsEnabled_;
  }
  bool clipboardSyncMenuHidden() const override { return clipboardSyncMenuHidden_; }
  bool remoteIsOSX() const override { return remoteIsOSX_; }
  std::int64_t autoLockOnSessionEndState() const override { return autoLockOnSessionEndState_; }
  // Stores the integer as given, with no check of its range or of autoLockOnSessionEndEnabled_.
  // Writing 1 makes the getter return 1 even while the enabled flag is false.
  void setAutoLockOnSessionEndState(std::int64_t v) override { autoLockOnSessionEndState_ = v; }
  std::int64_t sendSystemKeyCombinationsState() const override {
    return sendSystemKeyCombinationsState_;
  }
  void setSendSystemKeyCombinationsState(std::int64_t v) override {
    sendSystemKeyCombinationsState_ = v;
  }
  std::int64_t clipboardSyncState() const override { return clipboardSyncState_; }
  void setClipboardSyncState(std::int64_t v) override { clipboardSyncState_ = v; }
  void sendAutoLockWorkstation() override {}
  void sendLockWorkstation() override {}
  // The log-off, reboot and safe-reboot requests each discard their completion. They do not ask
  // the delegate for confirmation either, so a test of that prompt has to call the delegate from
  // an override.
  void sendRemoteLogOff(DXCompletion) override {}
  void sendRemoteReboot(DXCompletion) override {}
  void sendRemoteSafeReboot(DXCompletion) override {}
  // Leaves clipboardSyncState_ untouched; the state changes through setClipboardSyncState() or
  // through a direct write to the field.
  void toggleSynchronizeClipboard() override {}
  // This transfer and the two after it look at neither clipboardSyncState_ nor
  // clipboardSyncMenuHidden_, so they do nothing in any state.
  void sendLocalClipboardContents() override {}
  void sendLocalClipboardContentsAsKeystrokes() override {}
  void requestRemoteClipboardContents() override {}
  std::weak_ptr<DXToolbarSessionInteractionDelegate> delegate_;
  bool autoLockOnSessionEndEnabled_{};
  bool ctrlAltDeleteVisible_{};
  bool lockComputerEnabled_{};
  bool lockMenuEnabled_{};
  bool remoteLogoffEnabled_{};
  bool remoteRebootEnabled_{};
  bool remoteRebootMenuEnabled_{};
  bool remoteSafeRebootEnabled_{};
  bool sendSystemKeyCombinationsEnabled_{};
  // Phrased as hidden, so the default false means the menu counts as shown. That is the reverse of
  // ctrlAltDeleteVisible_, whose default false means not shown.
  bool clipboardSyncMenuHidden_{};
  bool remoteIsOSX_{};
  std::int64_t autoLockOnSessionEndState_{};
  std::int64_t sendSystemKeyCombinationsState_{};
  std::int64_t clipboardSyncState_{};
};

// Ignores the request to confirm. The function passed as the last argument is not called, so a
// flow that depends on it goes no further. Override the method and call that function to play a
// user who confirms.
struct NullDXToolbarSessionInteractionDelegate : DXToolbarSessionInteractionDelegate {
  // Both ids have the type DXPortlineID, so swapped arguments still compile. An override that
  // records them should give the two parameters clear names.
  void confirmMultiUserRemoteRebootWithPartnerName(const std::string&, const DXPortlineID&,
                                                   const DXPortlineID&, bool,
                                                   std::function<void()>) override {}
};

// The flag stays where the test puts it. To imitate a collection that starts and finishes, set
// isCollectingData_ to true, run the checks, then set it back to false.
struct NullDXToolbarSessionSummaryViewModel : DXToolbarSessionSummaryViewModel {
  bool isCollectingData() const override { return isCollectingData_; }
  bool isCollectingData_{};
};

// Has no fields and no answers to give, so a test learns that a widget was requested by overriding
// the method in question. The requests are independent: a call to one does not trigger another.
struct NullDXToolbarWidgetActivationViewModel : DXToolbarWidgetActivationViewModel {
  void requestChat() override {}
  void requestAudioConference() override {}
  void requestVideo() override {}
  void requestWhiteboard() override {}
  void requestFileBox() override {}
};

// The general flag winUIControlEventsEnabled_ does not gate the six specific ones. With it false
// and winUIControlEventStartEnabled_ true the two getters simply disagree, which shows which of
// them the code under test consults.
struct NullDXToolbarWinUIControlEventsViewModel : DXToolbarWinUIControlEventsViewModel {
  bool winUIControlEventsEnabled() const override { return winUIControlEventsEnabled_; }
  bool winUIControlEventAppCommandsBottomEnabled() const override {
    return winUIControlEventAppCommandsBottomEnabled_;
  }
  bool winUIControlEventAppCommandsTopEnabled() const override {
    return winUIControlEventAppCommandsTopEnabled_;
  }
  bool winUIControlEventCharmsEnabled() const override { return winUIControlEventCharmsEnabled_; }
  bool winUIControlEventSnapEnabled() const override { return winUIControlEventSnapEnabled_; }
  bool winUIControlEventStartEnabled() const override { return winUIControlEventStartEnabled_; }
  bool winUIControlEventSwitchAppsEnabled() const override {
    return winUIControlEventSwitchAppsEnabled_;
  }
  // This event and the five after it are not sent, and their completions are not run. A test of
  // one event can override that single method and leave the rest inert.
  void sendWinUIControlEventAppCommandsBottom(DXCompletion) override {}
  void sendWinUIControlEventAppCommandsTop(DXCompletion) override {}
  void sendWinUIControlEventCharms(DXCompletion) override {}
  void sendWinUIControlEventSnap(DXCompletion) override {}
  void sendWinUIControlEventStart(DXCompletion) override {}
  void sendWinUIControlEventSwitchApps(DXCompletion) override {}
  bool winUIControlEventsEnabled_{};
  bool winUIControlEventAppCommandsBottomEnabled_{};
  bool winUIControlEventAppCommandsTopEnabled_{};
  bool winUIControlEventCharmsEnabled_{};
  bool winUIControlEventSnapEnabled_{};
  bool winUIControlEventStartEnabled_{};
  bool winUIControlEventSwitchAppsEnabled_{};
};

// quickStepsState_ is not derived from the contents of menuItemViewModels_. An empty list together
// with quickStepsAvailable_ set to true is therefore possible and suits a test of an empty menu.
struct NullDXToolbarQuickStepsViewModel : DXToolbarQuickStepsViewModel {
  bool quickStepsAvailable() const override { return quickStepsAvailable_; }
  bool quickStepsEnabled() const override { return quickStepsEnabled_; }
  DXQuickStepsState quickStepsState() const override { return quickStepsState_; }
  std::vector<std::shared_ptr<DXQuickStepsMenuItemViewModel>> menuItemViewModels() const override {
    return menuItemViewModels_;
  }
  // Accepts an item that is null or absent from menuItemViewModels_, and ignores it either way.
  // The pointer arrives by value, so an override can keep it and share ownership with the caller.
  void executeQuickStepWithMenuItemViewModel(
      std::shared_ptr<DXQuickStepsMenuItemViewModel>) override {}
  bool quickStepsAvailable_{};
  bool quickStepsEnabled_{};
  DXQuickStepsState quickStepsState_{};
  std::vector<std::shared_ptr<DXQuickStepsMenuItemViewModel>> menuItemViewModels_{};
};

// An entry for the quick steps list. type_, available_ and enabled_ are set separately, so
// changing the availability does not enable the entry. tag_ is 0 in each new object, so two
// untouched entries cannot be told apart by it.
struct NullDXQuickStepsMenuItemViewModel : DXQuickStepsMenuItemViewModel {
  DXQuickStepType type() const override { return type_; }
  DXQuickStepAvailable available() const override { return available_; }
  bool enabled() const override { return enabled_; }
  std::int64_t tag() const override { return tag_; }
  DXQuickStepType type_{};
  DXQuickStepAvailable available_{};
  bool enabled_{};
  std::int64_t tag_{};
};

// Keeps the run-as-admin state apart from the entries. Changing remoteScriptingRunAsAdminState_
// does not call updateStateWithRunAdAdminEnabled() on them, so a test that wants both in step has
// to drive the entries itself.
struct NullDXToolbarRemoteScriptingViewModel : DXToolbarRemoteScriptingViewModel {
  bool remoteScriptingAvailable() const override { return remoteScriptingAvailable_; }
  bool remoteScriptingEnabled() const override { return remoteScriptingEnabled_; }
  DXRemoteScriptingState remoteScriptingState() const override { return remoteScriptingState_; }
  DXRemoteScriptingRunAsAdminState remoteScriptingRunAsAdminState() const override {
    return remoteScriptingRunAsAdminState_;
  }
  std::vector<std::shared_ptr<DXRemoteScriptingMenuItemViewModel>> menuItemViewModels()
      const override {
    return menuItemViewModels_;
  }
  // Looks at neither enabled_ nor type_ of the item: a disabled entry is accepted as silently as
  // an enabled one, and gating is left to the caller.
  void executeScriptWithMenuItemViewModel(
      std::shared_ptr<DXRemoteScriptingMenuItemViewModel>) override {}
  void manageScripts() override {}
  bool remoteScriptingAvailable_{};
  bool remoteScriptingEnabled_{};
  DXRemoteScriptingState remoteScriptingState_{};
  DXRemoteScriptingRunAsAdminState remoteScriptingRunAsAdminState_{};
  std::vector<std::shared_ptr<DXRemoteScriptingMenuItemViewModel>> menuItemViewModels_{};
};

// The identifier and the texts start empty, so a lookup by identifier among several untouched
// entries matches all of them. Assign distinct identifiers before testing a selection.
struct NullDXRemoteScriptingMenuItemViewModel : DXRemoteScriptingMenuItemViewModel {
  DXScriptType type() const override { return type_; }
  std::string identifier() const override { return identifier_; }
  std::string title() const override { return title_; }
  std::string toolTip() const override { return toolTip_; }
  bool enabled() const override { return enabled_; }
  // Leaves enabled_ unchanged for true as well as for false. Override it when the test needs an
  // entry that follows the admin setting.
  void updateStateWithRunAdAdminEnabled(bool) override {}
  DXScriptType type_{};
  std::string identifier_{};
  std::string title_{};
  std::string toolTip_{};
  bool enabled_{};
};

// Groups one shared view model with two factories. viewModel() returns the same object until the
// field is replaced, while the factories are asked for objects later, so a test of the navigation
// or preview has to supply a factory whose own methods return something.
struct NullDXDashboardViewModelComposition : DXDashboardViewModelComposition {
  std::shared_ptr<DXDashboardViewModel> viewModel() const override { return viewModel_; }
  std::shared_ptr<DXDashboardNavigationViewModelFactory> navigationViewModelFactory()
      const override {
    return navigationViewModelFactory_;
  }
  std::shared_ptr<DXDashboardPreviewViewModelFactory> previewViewModelFactory() const override {
    return previewViewModelFactory_;
  }
  std::shared_ptr<DXDashboardViewModel> viewModel_{};
  std::shared_ptr<DXDashboardNavigationViewModelFactory> navigationViewModelFactory_{};
  std::shared_ptr<DXDashboardPreviewViewModelFactory> previewViewModelFactory_{};
};

struct NullDXDashboardViewModelCompositionFactory : DXDashboardViewModelCompositionFactory {
  // An override has to return exactly this type, a unique_ptr to the interface: covariant return
  // types do not extend to smart pointers. A make_unique of a derived double converts to it on
  // return.
  std::unique_ptr<DXDashboardViewModelComposition> newDashboardViewModelComposition() override {
    return nullptr;
  }
};

// dashboardVisible_ is the one property with a setter. shouldDisplayDashboardPreview_ is not
// computed from it, so setDashboardVisible(true) leaves the preview answer as it was.
struct NullDXDashboardViewModel : DXDashboardViewModel {
  bool dashboardAvailable() const override { return dashboardAvailable_; }
  bool dashboardEnabled() const override { return dashboardEnabled_; }
  bool dashboardVisible() const override { return dashboardVisible_; }
  // Accepts true even while dashboardAvailable_ and dashboardEnabled_ are false; no rule between
  // the three is applied here.
  void setDashboardVisible(bool v) override { dashboardVisible_ = v; }
  bool shouldDisplayDashboardPreview() const override { return shouldDisplayDashboardPreview_; }
  bool dashboardAvailable_{};
  bool dashboardEnabled_{};
  bool dashboardVisible_{};
  bool shouldDisplayDashboardPreview_{};
};

struct NullDXDashboardViewModelFactory : DXDashboardViewModelFactory {
  // Gives null and not a NullDXDashboardViewModel. A test that wants the inert version has to
  // return one from its own override.
  std::unique_ptr<DXDashboardViewModel> newDashboardViewModel() override { return nullptr; }
};

// The four callbacks are stored and handed back, and no method here calls them. A test that plays
// the user fetches one and fires it, for instance selectPageCallback_ with a page identifier,
// after the code under test has installed its handler.
struct NullDXDashboardNavigationViewModel : DXDashboardNavigationViewModel {
  std::string initialPageIdentifier() const override { return initialPageIdentifier_; }
  // Returns a copy of the callable. A copy taken before setPanelWidthCallback() still runs the old
  // handler, so fetch it afresh for each use.
  std::function<void(double)> panelWidthCallback() const override { return panelWidthCallback_; }
  void setPanelWidthCallback(std::function<void(double)> v) override {
    panelWidthCallback_ = std::move(v);
  }
  std::function<void(const std::string&)> selectPageCallback() const override {
    return selectPageCallback_;
  }
  void setSelectPageCallback(std::function<void(const std::string&)> v) override {
    selectPageCallback_ = std::move(v);
  }
  std::function<void()> backCallback() const override { return backCallback_; }
  void setBackCallback(std::function<void()> v) override { backCallback_ = std::move(v); }
  std::function<void()> closeCallback() const override { return closeCallback_; }
  void setCloseCallback(std::function<void()> v) override { closeCallback_ = std::move(v); }
  std::shared_ptr<DXWebViewDataSource> navigationDataSource() const override {
    return navigationDataSource_;
  }
  // Gives null for each identifier, including the one in initialPageIdentifier_. The method is not
  // const, so an override may create pages on demand and remember them in its members.
  std::shared_ptr<DXDashboardPageViewModel> pageViewModelForIdentifier(
      const std::string&) override {
    return {};
  }
  std::string initialPageIdentifier_{};
  std::function<void(double)> panelWidthCallback_;
  std::function<void(const std::string&)> selectPageCallback_;
  std::function<void()> backCallback_;
  std::function<void()> closeCallback_;
  std::shared_ptr<DXWebViewDataSource> navigationDataSource_{};
};

// Has a height callback where the navigation double has a width one, and a backCallback_ of its
// own. Setting the back handler on one object does not set it on the other.
struct NullDXDashboardNavigationBarViewModel : DXDashboardNavigationBarViewModel {
  std::function<void(double)> panelHeightCallback() const override { return panelHeightCallback_; }
  void setPanelHeightCallback(std::function<void(double)> v) override {
    panelHeightCallback_ = std::move(v);
  }
  std::function<void()> backCallback() const override { return backCallback_; }
  void setBackCallback(std::function<void()> v) override { backCallback_ = std::move(v); }
  std::shared_ptr<DXWebViewDataSource> navigationBarDataSource() const override {
    return navigationBarDataSource_;
  }
  std::function<void(double)> panelHeightCallback_;
  std::function<void()> backCallback_;
  std::shared_ptr<DXWebViewDataSource> navigationBarDataSource_{};
};

// Creates the navigation and its bar in separate calls, and both come back null. Code that needs
// the pair has to check each result, since an override may supply just one.
struct NullDXDashboardNavigationViewModelFactory : DXDashboardNavigationViewModelFactory {
  // The path starts empty, and it is not checked against the file system when it is read.
  std::string htmlResourcePath() const override { return htmlResourcePath_; }
  std::unique_ptr<DXDashboardNavigationViewModel> newNavigationViewModel() override {
    return nullptr;
  }
  std::unique_ptr<DXDashboardNavigationBarViewModel> newNavigationBarViewModel() override {
    return nullptr;
  }
  std::string htmlResourcePath_{};
};

// The two members are empty in different ways: calling backCallback_ while it is unset throws
// std::bad_function_call, whereas dereferencing the null webViewDataSource_ is undefined
// behaviour. A test sets whichever one its path reaches.
struct NullDXDashboardPreviewViewModel : DXDashboardPreviewViewModel {
  std::function<void()> backCallback() const override { return backCallback_; }
  void setBackCallback(std::function<void()> v) override { backCallback_ = std::move(v); }
  std::shared_ptr<DXWebViewDataSource> webViewDataSource() const override {
    return webViewDataSource_;
  }
  std::function<void()> backCallback_;
  std::shared_ptr<DXWebViewDataSource> webViewDataSource_{};
};

// Each factory double keeps its own resource path, so setting htmlResourcePath_ on the navigation
// factory has no effect on the one here.
struct NullDXDashboardPreviewViewModelFactory : DXDashboardPreviewViewModelFactory {
  std::string htmlResourcePath() const override { return htmlResourcePath_; }
  std::unique_ptr<DXDashboardPreviewViewModel> newPreviewViewModel() override { return nullptr; }
  std::string htmlResourcePath_{};
};

// The page doubles below repeat these two members and do not derive from this struct. A helper
// that takes a NullDXDashboardPageViewModel therefore cannot accept them, and an override written
// here does not reach them.
struct NullDXDashboardPageViewModel : DXDashboardPageViewModel {
  std::string identifier() const override { return identifier_; }
  std::shared_ptr<DXWebViewDataSource> webViewDataSource() const override {
    return webViewDataSource_;
  }
  std::string identifier_{};
  std::shared_ptr<DXWebViewDataSource> webViewDataSource_{};
};

// Unlike the devices and general info doubles, this one has no back callback, so test code shared
// between the pages cannot install one here.
struct NullDXDashboardConnectionsPageViewModel : DXDashboardConnectionsPageViewModel {
  std::string identifier() const override { return identifier_; }
  std::shared_ptr<DXWebViewDataSource> webViewDataSource() const override {
    return webViewDataSource_;
  }
  std::string identifier_{};
  std::shared_ptr<DXWebViewDataSource> webViewDataSource_{};
};

// identifier_ starts empty and does not name the page. A test that looks this page up has to set
// the field first, or a comparison with a non-empty identifier fails.
struct NullDXDashboardDevicesPageViewModel : DXDashboardDevicesPageViewModel {
  std::string identifier() const override { return identifier_; }
  std::shared_ptr<DXWebViewDataSource> webViewDataSource() const override {
    return webViewDataSource_;
  }
  std::function<void()> backCallback() const override { return backCallback_; }
  void setBackCallback(std::function<void()> v) override { backCallback_ = std::move(v); }
  std::string identifier_{};
  std::shared_ptr<DXWebViewDataSource> webViewDataSource_{};
  std::function<void()> backCallback_;
};

// Has the same members as the devices page but shares no state with it: a back handler installed
// on one page is not reachable from the other.
struct NullDXDashboardGeneralInfoPageViewModel : DXDashboardGeneralInfoPageViewModel {
  std::string identifier() const override { return identifier_; }
  std::shared_ptr<DXWebViewDataSource> webViewDataSource() const override {
    return webViewDataSource_;
  }
  std::function<void()> backCallback() const override { return backCallback_; }
  void setBackCallback(std::function<void()> v) override { backCallback_ = std::move(v); }
  std::string identifier_{};
  std::shared_ptr<DXWebViewDataSource> webViewDataSource_{};
  std::function<void()> backCallback_;
};

// Makes each kind of page through its own method with its own return type, so a test can supply
// one page and leave the other two null.
struct NullDXDashboardPageViewModelFactory : DXDashboardPageViewModelFactory {
  std::string htmlResourcePath() const override { return htmlResourcePath_; }
  std::unique_ptr<DXDashboardConnectionsPageViewModel> newConnectionsPageViewModel() override {
    return nullptr;
  }
  std::unique_ptr<DXDashboardDevicesPageViewModel> newDevicesPageViewModel() override {
    return nullptr;
  }
  std::unique_ptr<DXDashboardGeneralInfoPageViewModel> newGeneralInfoPageViewModel() override {
    return nullptr;
  }
  std::string htmlResourcePath_{};
};

// Filling participants_ does not inform the delegate, because no method here calls it. A test that
// changes the list triggers whatever should follow by itself.
struct NullDXRCSessionInfoViewModel : DXRCSessionInfoViewModel {
  std::weak_ptr<DXRCSessionInfoDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<DXRCSessionInfoDelegate> v) override { delegate_ = std::move(v); }
  std::vector<std::shared_ptr<DXRCSessionInfoParticipantViewModel>> participants() const override {
    return participants_;
  }
  std::weak_ptr<DXRCSessionInfoDelegate> delegate_;
  std::vector<std::shared_ptr<DXRCSessionInfoParticipantViewModel>> participants_{};
};

struct NullDXRCSessionInfoViewModelFactory : DXRCSessionInfoViewModelFactory {
  // With null returned there is no object on which to set a delegate, so the caller has to check
  // the result before it goes on.
  std::unique_ptr<DXRCSessionInfoViewModel> newRCSessionInfoViewModel() override { return nullptr; }
};

// Adds nothing to its interface. It serves where a delegate pointer has to be non-null but no
// reaction is wanted.
struct NullDXRCSessionInfoDelegate : DXRCSessionInfoDelegate {};

// Keeps two delegates of different types, pictureDelegate_ for the account picture and delegate_
// for the participant. Each has its own setter and can expire on its own, so check each one after
// lock().
struct NullDXRCSessionInfoParticipantViewModel : DXRCSessionInfoParticipantViewModel {
  std::weak_ptr<DXAccountPictureImageDelegate> accountPictureImageDelegate() const override {
    return pictureDelegate_;
  }
  void setAccountPictureImageDelegate(std::weak_ptr<DXAccountPictureImageDelegate> d) override {
    pictureDelegate_ = std::move(d);
  }
  // The two names and the account id have no field behind them: each call builds an empty value. A
  // test that needs a name has to override the getter, as there is nothing to assign.
  std::string displayName() const override { return {}; }
  // Loads nothing and does not call pictureDelegate_, so code that shows the picture once its
  // delegate is told keeps waiting.
  void loadInitialAccountPicture() override {}
  DXAccountID accountId() const override { return {}; }
  std::string displayNameWithoutId() const override { return {}; }
  std::weak_ptr<DXRCSessionInfoParticipantDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<DXRCSessionInfoParticipantDelegate> v) override {
    delegate_ = std::move(v);
  }
  DXRCSessionInfoParticipantType type() const override { return type_; }
  // The default false leaves the control shown. switchSides() does not consult this flag, so it
  // can be called while the control is hidden.
  bool switchSidesHidden() const override { return switchSidesHidden_; }
  void switchSides(DXCompletion) override {}
  std::weak_ptr<DXAccountPictureImageDelegate> pictureDelegate_;
  std::weak_ptr<DXRCSessionInfoParticipantDelegate> delegate_;
  DXRCSessionInfoParticipantType type_{};
  bool switchSidesHidden_{};
};

// Show and hide are a pair with no state between them: hiding first or showing twice has no
// effect. A test of the pairing has to count the calls in overrides.
struct NullDXRCSessionInfoParticipantDelegate : DXRCSessionInfoParticipantDelegate {
  void showRequiresPermissionToChangeDirectionMessage() override {}
  void hideRequiresPermissionToChangeDirectionMessage() override {}
};

// The product is a platform view controller and not a view model, so an override has to create a
// user interface object; the null result spares tests that do not need one.
struct NullDXRCSessionInfoViewControllerFactory : DXRCSessionInfoViewControllerFactory {
  std::unique_ptr<platform::ui::ViewController> newViewController() override { return nullptr; }
};

// identifier_ starts empty in each object. With several tabs in one test the identifiers need to
// differ, otherwise a selection by identifier cannot tell them apart.
struct NullDXRCSessionInfoTabViewControllerFactory : DXRCSessionInfoTabViewControllerFactory {
  std::string identifier() const override { return identifier_; }
  std::unique_ptr<platform::ui::ViewController> newViewController() override { return nullptr; }
  std::string identifier_{};
};

struct NullDXRCSessionInfoViewDelegate : DXRCSessionInfoViewDelegate {
  // Takes the identifier without checking that such a tab exists. An override that keeps it should
  // copy the string, since the argument is a reference that may not outlive the call.
  void selectTab(const std::string&) override {}
};

// Separates the one local participant from the list of remote ones. By default the first is null
// and the second empty, so looping over the remote ones is harmless while reading the local one
// needs a check.
struct NullDXRCAVPanelViewModel : DXRCAVPanelViewModel {
  std::shared_ptr<DXRCAVPanelParticipantLocalViewModel> localParticipant() const override {
    return localParticipant_;
  }
  std::vector<std::shared_ptr<DXRCAVPanelParticipantRemoteViewModel>> remoteParticipants()
      const override {
    return remoteParticipants_;
  }
  std::shared_ptr<DXRCAVPanelParticipantLocalViewModel> localParticipant_{};
  std::vector<std::shared_ptr<DXRCAVPanelParticipantRemoteViewModel>> remoteParticipants_{};
};

struct NullDXRCAVPanelViewModelFactory : DXRCAVPanelViewModelFactory {
  std::unique_ptr<DXRCAVPanelViewModel> newRCAVPanelViewModel() override { return nullptr; }
};

// The local and remote doubles below derive from their own interfaces and not from this struct, so
// an override or a field added here is not picked up by them.
struct NullDXRCAVPanelParticipantViewModel : DXRCAVPanelParticipantViewModel {
  std::weak_ptr<DXAccountPictureImageDelegate> accountPictureImageDelegate() const override {
    return pictureDelegate_;
  }
  void setAccountPictureImageDelegate(std::weak_ptr<DXAccountPictureImageDelegate> d) override {
    pictureDelegate_ = std::move(d);
  }
  std::string displayName() const override { return {}; }
  void loadInitialAccountPicture() override {}
  DXAccountID accountId() const override { return {}; }
  std::string displayNameWithoutId() const override { return {}; }
  bool videoHidden() const override { return videoHidden_; }
  std::weak_ptr<DXAccountPictureImageDelegate> pictureDelegate_;
  bool videoHidden_{};
};

// Microphone, speaker and camera each have a hidden flag, an enabled flag and a state, nine fields
// in all. None is derived from another: a hidden button can be enabled, and a disabled one can
// carry a non-zero state.
struct NullDXRCAVPanelParticipantLocalViewModel : DXRCAVPanelParticipantLocalViewModel {
  std::weak_ptr<DXAccountPictureImageDelegate> accountPictureImageDelegate() const override {
    return pictureDelegate_;
  }
  void setAccountPictureImageDelegate(std::weak_ptr<DXAccountPictureImageDelegate> d) override {
    pictureDelegate_ = std::move(d);
  }
  std::string displayName() const override { return {}; }
  void loadInitialAccountPicture() override {}
  DXAccountID accountId() const override { return {}; }
  std::string displayNameWithoutId() const override { return {}; }
  // Reads false by default while localVideoViewModel_ is null, so the video counts as shown with
  // nothing behind it. Set one of the two fields before testing code that fetches the video when
  // it is not hidden.
  bool videoHidden() const override { return videoHidden_; }
  bool microphoneButtonHidden() const override { return microphoneButtonHidden_; }
  bool microphoneButtonEnabled() const override { return microphoneButtonEnabled_; }
  std::int64_t microphoneButtonState() const override { return microphoneButtonState_; }
  bool speakerButtonHidden() const override { return speakerButtonHidden_; }
  bool speakerButtonEnabled() const override { return speakerButtonEnabled_; }
  std::int64_t speakerButtonState() const override { return speakerButtonState_; }
  bool cameraButtonHidden() const override { return cameraButtonHidden_; }
  bool cameraButtonEnabled() const override { return cameraButtonEnabled_; }
  std::int64_t cameraButtonState() const override { return cameraButtonState_; }
  std::shared_ptr<DXLocalVideoViewModel> localVideoViewModel() const override {
    return localVideoViewModel_;
  }
  std::shared_ptr<DXLocalVoIPViewModel> localVoIPViewModel() const override {
    return localVoIPViewModel_;
  }
  std::weak_ptr<DXAccountPictureImageDelegate> pictureDelegate_;
  bool videoHidden_{};
  bool microphoneButtonHidden_{};
  bool microphoneButtonEnabled_{};
  std::int64_t microphoneButtonState_{};
  bool speakerButtonHidden_{};
  bool speakerButtonEnabled_{};
  std::int64_t speakerButtonState_{};
  bool cameraButtonHidden_{};
  bool cameraButtonEnabled_{};
  std::int64_t cameraButtonState_{};
  // Shared with the test, which can keep its own pointer and change the object after the
  // participant has been handed over.
  std::shared_ptr<DXLocalVideoViewModel> localVideoViewModel_{};
  std::shared_ptr<DXLocalVoIPViewModel> localVoIPViewModel_{};
};

// The result passes to the caller as a unique_ptr, whereas NullDXRCAVPanelViewModel holds its
// participant in a shared_ptr. The two fit together because a shared_ptr can be built from a moved
// unique_ptr.
struct NullDXRCAVPanelParticipantLocalViewModelFactory
    : DXRCAVPanelParticipantLocalViewModelFactory {
  std::unique_ptr<DXRCAVPanelParticipantLocalViewModel> newRCAVPanelParticipantLocalViewModel()
      override {
    return nullptr;
  }
};

// Has an indicator where the local double has buttons: the microphone can be hidden or given a
// state, but there is no enabled flag, and no speaker or camera fields exist.
struct NullDXRCAVPanelParticipantRemoteViewModel : DXRCAVPanelParticipantRemoteViewModel {
  std::weak_ptr<DXAccountPictureImageDelegate> accountPictureImageDelegate() const override {
    return pictureDelegate_;
  }
  void setAccountPictureImageDelegate(std::weak_ptr<DXAccountPictureImageDelegate> d) override {
    pictureDelegate_ = std::move(d);
  }
  std::string displayName() const override { return {}; }
  void loadInitialAccountPicture() override {}
  DXAccountID accountId() const override { return {}; }
  std::string displayNameWithoutId() const override { return {}; }
  bool videoHidden() const override { return videoHidden_; }
  bool microphoneIndicatorHidden() const override { return microphoneIndicatorHidden_; }
  std::int64_t microphoneIndicatorState() const override { return microphoneIndicatorState_; }
  std::shared_ptr<DXImageBufferViewModel> imageBufferViewModel() const override {
    return imageBufferViewModel_;
  }
  // This notice and the two after it do not write videoHidden_: if the getter returned false
  // before videoViewDidHide(), it still does afterwards. A test of the order hide, unhide, resize
  // has to log the calls in overrides.
  void videoViewDidHide() override {}
  void videoViewDidUnhide() override {}
  void videoViewSizeChanged(const platform::foundation::Size&) override {}
  std::weak_ptr<DXAccountPictureImageDelegate> pictureDelegate_;
  bool videoHidden_{};
  bool microphoneIndicatorHidden_{};
  std::int64_t microphoneIndicatorState_{};
  std::shared_ptr<DXImageBufferViewModel> imageBufferViewModel_{};
};

// Takes no argument that says which participant is wanted, so an override that serves several in
// turn has to keep its own count or queue.
struct NullDXRCAVPanelParticipantRemoteViewModelFactory
    : DXRCAVPanelParticipantRemoteViewModelFactory {
  std::unique_ptr<DXRCAVPanelParticipantRemoteViewModel> newRCAVPanelParticipantRemoteViewModel()
      override {
    return nullptr;
  }
};

// isAudioVideoActive_ is not computed from the microphone and camera flags: with
// isMicrophoneActive_ true it still reads false until it is set. A test of an active call sets
// each flag that its scenario implies.
struct NullDXRCAVStateViewModel : DXRCAVStateViewModel {
  bool isMicrophoneActive() const override { return isMicrophoneActive_; }
  bool isCameraActive() const override { return isCameraActive_; }
  bool isAudioVideoActive() const override { return isAudioVideoActive_; }
  bool showPanelInCollapsedToolbar() const override { return showPanelInCollapsedToolbar_; }
  bool isMicrophoneActive_{};
  bool isCameraActive_{};
  bool isAudioVideoActive_{};
  bool showPanelInCollapsedToolbar_{};
};

struct NullDXRCAVStateViewModelFactory : DXRCAVStateViewModelFactory {
  // An override can fill the fields of a new object before returning it. Afterwards the caller is
  // its owner, so a raw pointer kept by the test is valid just as long as the caller holds the
  // object.
  std::unique_ptr<DXRCAVStateViewModel> newRCAVStateViewModel() override { return nullptr; }
};

// Sending, listing and announcing are unconnected. A text given to sendMessage() neither appears
// in chatMessages_ nor reaches the delegate, so a test of the round trip appends the message and
// calls the delegate itself.
struct NullDXRCChatPanelViewModel : DXRCChatPanelViewModel {
  std::weak_ptr<DXRCChatPanelViewModelDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<DXRCChatPanelViewModelDelegate> v) override {
    delegate_ = std::move(v);
  }
  // Gives a copy, so a list fetched earlier does not grow when the test appends to chatMessages_;
  // it has to be fetched again.
  std::vector<std::shared_ptr<DXOneInSessionChatMessageViewModel>> chatMessages() const override {
    return chatMessages_;
  }
  void sendMessage(const std::string&) override {}
  std::weak_ptr<DXRCChatPanelViewModelDelegate> delegate_;
  std::vector<std::shared_ptr<DXOneInSessionChatMessageViewModel>> chatMessages_{};
};

struct NullDXRCChatPanelViewModelDelegate : DXRCChatPanelViewModelDelegate {
  // The message comes as a shared pointer, so an override can keep it beyond the call. It is
  // dropped here and not stored in a list.
  void didReceiveNewMessageWithViewModel(
      std::shared_ptr<DXOneInSessionChatMessageViewModel>) override {}
};

struct NullDXRCChatPanelViewModelFactory : DXRCChatPanelViewModelFactory {
  std::unique_ptr<DXRCChatPanelViewModel> newChatViewModel() override { return nullptr; }
};

// toggleShowDrawing() changes nothing, whatever showDrawingEnabled_ says: showDrawingState_ keeps
// its value and the delegate is not called. A test of a redraw after toggling has to do both in an
// override.
struct NullDXRCWhiteboardPanelViewModel : DXRCWhiteboardPanelViewModel {
  std::weak_ptr<DXRCWhiteboardPanelDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<DXRCWhiteboardPanelDelegate> v) override {
    delegate_ = std::move(v);
  }
  std::int64_t showDrawingState() const override { return showDrawingState_; }
  bool showDrawingEnabled() const override { return showDrawingEnabled_; }
  void toggleShowDrawing() override {}
  std::weak_ptr<DXRCWhiteboardPanelDelegate> delegate_;
  std::int64_t showDrawingState_{};
  bool showDrawingEnabled_{};
};

// Has no methods of its own, yet it is enough to check the lifetime rule: once its last shared
// owner is gone, locking the panel's weak pointer gives null.
struct NullDXRCWhiteboardPanelDelegate : DXRCWhiteboardPanelDelegate {};

struct NullDXRCWhiteboardPanelViewModelFactory : DXRCWhiteboardPanelViewModelFactory {
  std::unique_ptr<DXRCWhiteboardPanelViewModel> newRCWhiteboardPanelViewModel() override {
    return nullptr;
  }
};

// hasAvailableFeatures_ is not the OR of the three feature flags. Setting chatAvailable_ to true
// leaves it false, so a test that wants a coherent configuration sets both; setting just one shows
// which answer the code reads.
struct NullDXRCSidebarConfigurationViewModel : DXRCSidebarConfigurationViewModel {
  bool hasAvailableFeatures() const override { return hasAvailableFeatures_; }
  bool chatAvailable() const override { return chatAvailable_; }
  bool audioAndVideoCallAvailable() const override { return audioAndVideoCallAvailable_; }
  bool whiteboardAvailable() const override { return whiteboardAvailable_; }
  bool hasAvailableFeatures_{};
  bool chatAvailable_{};
  bool audioAndVideoCallAvailable_{};
  bool whiteboardAvailable_{};
};

// Null means there is no configuration to ask, which differs from a configuration whose flags are
// all false. Code that treats the two alike needs a test for each.
struct NullDXRCSidebarConfigurationViewModelFactory : DXRCSidebarConfigurationViewModelFactory {
  std::unique_ptr<DXRCSidebarConfigurationViewModel> newSidebarConfigurationViewModel() override {
    return nullptr;
  }
};

// A factory of factories: its results make the audio/video, chat and whiteboard panels. Null here
// ends the chain one step earlier than a panel factory that returns null, so a test that wants a
// panel overrides both levels.
struct NullDXRCSidebarPanelViewModelFactory : DXRCSidebarPanelViewModelFactory {
  // Returns a shared_ptr, so an override may give the same factory to several callers and keep it
  // for later checks.
  std::shared_ptr<DXRCAVPanelViewModelFactory> createAVViewModelFactory() override { return {}; }
  std::shared_ptr<DXRCChatPanelViewModelFactory> createChatViewModelFactory() override {
    return {};
  }
  std::shared_ptr<DXRCWhiteboardPanelViewModelFactory> createWhiteboardViewModelFactory() override {
    return {};
  }
};

// waitingRoomViewModelFactory_ is the one thing a test can assign here. The content type and the
// leave-session factory have no field and need an override.
struct NullDXRemoteControlSessionWaitingRoomViewModel : DXRemoteControlSessionWaitingRoomViewModel {
  // Returns 0, the same as the remote screen double, so code that tells the two apart by
  // contentType() needs an override in at least one of them.
  std::uint64_t contentType() const override { return 0; }
  std::shared_ptr<DXLeaveSessionViewModelFactory> leaveSessionViewModelFactory() const override {
    return nullptr;
  }
  std::shared_ptr<DXRemoteControlWaitingRoomViewModelFactory> waitingRoomViewModelFactory()
      const override {
    return waitingRoomViewModelFactory_;
  }
  std::shared_ptr<DXRemoteControlWaitingRoomViewModelFactory> waitingRoomViewModelFactory_{};
};

// Stores two window callbacks and calls neither. As start() and abortOutgoingConnection() do
// nothing, no window is asked to open or close; a test fires the callbacks by hand once the code
// under test has set them.
struct NullDXInstantSupportWaitingRoomViewModel : DXInstantSupportWaitingRoomViewModel {
  std::weak_ptr<DXInstantSupportWaitingRoomDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<DXInstantSupportWaitingRoomDelegate> v) override {
    delegate_ = std::move(v);
  }
  std::string message() const override { return message_; }
  bool isPreAuthorized() const override { return isPreAuthorized_; }
  std::function<void()> showWindowCallback() const override { return showWindowCallback_; }
  void setShowWindowCallback(std::function<void()> v) override {
    showWindowCallback_ = std::move(v);
  }
  std::function<void()> closeWindowCallback() const override { return closeWindowCallback_; }
  void setCloseWindowCallback(std::function<void()> v) override {
    closeWindowCallback_ = std::move(v);
  }
  // No order is tracked between this and abortOutgoingConnection(): aborting before starting or
  // starting twice passes unnoticed. Override both to check the sequence.
  void start() override {}
  void abortOutgoingConnection() override {}
  std::weak_ptr<DXInstantSupportWaitingRoomDelegate> delegate_;
  std::string message_{};
  bool isPreAuthorized_{};
  std::function<void()> showWindowCallback_;
  std::function<void()> closeWindowCallback_;
};

// Drops the prompt it receives, so neither acceptWithUserHasConfirmedData() nor decline() is
// called on it and the question stays unanswered. Override the method to answer as the user would.
struct NullDXInstantSupportWaitingRoomDelegate : DXInstantSupportWaitingRoomDelegate {
  void showPromptWithPromptViewModel(std::shared_ptr<DXInstantSupportPromptViewModel>) override {}
};

// Discards the default message along with the request. An override that returns a
// NullDXInstantSupportWaitingRoomViewModel has to copy the text into message_ itself for message()
// to return it.
struct NullDXInstantSupportWaitingRoomViewModelFactory
    : DXInstantSupportWaitingRoomViewModelFactory {
  std::unique_ptr<DXInstantSupportWaitingRoomViewModel>
  newInstantSupportWaitingRoomViewModelWithDefaultMessage(const std::string&) override {
    return nullptr;
  }
};

// Describes the supporter through independent fields. With the texts empty and isTrustedSupporter_
// false, an untouched prompt covers the case of missing details, and no check ties the email
// domain or country code to the name.
struct NullDXInstantSupportPromptViewModel : DXInstantSupportPromptViewModel {
  bool isTrustedSupporter() const override { return isTrustedSupporter_; }
  DXAccountID supporterAccountID() const override { return supporterAccountID_; }
  std::string supporterAccountPictureURL() const override { return supporterAccountPictureURL_; }
  std::string supporterCountryCode() const override { return supporterCountryCode_; }
  std::string supporterEmailDomain() const override { return supporterEmailDomain_; }
  DXInstantSupportPromptType promptType() const override { return promptType_; }
  std::string supporterName() const override { return supporterName_; }
  // Both the decision and the bool are lost, and accepting followed by declining is not rejected.
  // A test of the answer records the argument in an override.
  void acceptWithUserHasConfirmedData(bool) override {}
  void decline() override {}
  // The two notices about supporter information change no field, so isTrustedSupporter() answers
  // the same before and after them.
  void onConfirmSupporterInformationInitiated() override {}
  void onSupporterInformationShownWithIsMandatory(bool) override {}
  bool isTrustedSupporter_{};
  DXAccountID supporterAccountID_{};
  std::string supporterAccountPictureURL_{};
  std::string supporterCountryCode_{};
  std::string supporterEmailDomain_{};
  DXInstantSupportPromptType promptType_{};
  std::string supporterName_{};
};

// Gathers the factories a remote screen draws on, together with its identifier and the list of
// screens. The links start null, and each is read through its own getter, so a test fills just
// those that its path asks for.
struct NullDXRemoteControlSessionRemoteScreenViewModel
    : DXRemoteControlSessionRemoteScreenViewModel {
  std::uint64_t contentType() const override { return 0; }
  // Has no field, unlike the factories below it, so there is nothing to assign: a test that needs
  // a leave-session factory has to override this getter.
  std::shared_ptr<DXLeaveSessionViewModelFactory> leaveSessionViewModelFactory() const override {
    return nullptr;
  }
  std::shared_ptr<DXRemoteControlWaitingRoomViewModelFactory> waitingRoomViewModelFactory()
      const override {
    return waitingRoomViewModelFactory_;
  }
  // Starts empty. The screen list and its delegate refer to screens by a string id, so a test with
  // several screens gives each a distinct identifier.
  std::string remoteScreenIdentifier() const override { return remoteScreenIdentifier_; }
  std::shared_ptr<DXRemoteScreenKeyboardViewModelFactory> keyboardViewModelFactory()
      const override {
    return keyboardViewModelFactory_;
  }
  std::shared_ptr<DXRemoteScreenMouseViewModelFactory> mouseViewModelFactory() const override {
    return mouseViewModelFactory_;
  }
  // Links to an existing list and not to a factory. The pointer owns the list, so a test whose
  // list also keeps this screen in a shared_ptr forms a cycle and has to reset one side.
  std::shared_ptr<DXRemoteControlRemoteScreenListViewModel> remoteControlRemoteScreenListViewModel()
      const override {
    return remoteControlRemoteScreenListViewModel_;
  }
  std::shared_ptr<DXRemoteCursorViewModelFactory> remoteCursorViewModelFactory() const override {
    return remoteCursorViewModelFactory_;
  }
  std::shared_ptr<DXRemotePrintingClientViewModelFactory> remotePrintingClientViewModelFactory()
      const override {
    return remotePrintingClientViewModelFactory_;
  }
  std::shared_ptr<DXRemoteScreenViewModelFactory> remoteScreenViewModelFactory() const override {
    return remoteScreenViewModelFactory_;
  }
  std::shared_ptr<DXRemoteScreenSessionMessageViewModelFactory> sessionMessageViewModelFactory()
      const override {
    return sessionMessageViewModelFactory_;
  }
  std::shared_ptr<DXSessionRecordingViewModelFactory> sessionRecordingViewModelFactory()
      const override {
    return sessionRecordingViewModelFactory_;
  }
  std::shared_ptr<DXRemoteControlTitleViewModelFactory> titleViewModelFactory() const override {
    return titleViewModelFactory_;
  }
  std::shared_ptr<DXRemoteControlToolbarViewModelCompositionFactory> toolbarViewModelFactory()
      const override {
    return toolbarViewModelFactory_;
  }
  std::shared_ptr<DXRemoteControlWaitingRoomViewModelFactory> waitingRoomViewModelFactory_{};
  std::string remoteScreenIdentifier_{};
  std::shared_ptr<DXRemoteScreenKeyboardViewModelFactory> keyboardViewModelFactory_{};
  std::shared_ptr<DXRemoteScreenMouseViewModelFactory> mouseViewModelFactory_{};
  std::shared_ptr<DXRemoteControlRemoteScreenListViewModel>
      remoteControlRemoteScreenListViewModel_{};
  std::shared_ptr<DXRemoteCursorViewModelFactory> remoteCursorViewModelFactory_{};
  std::shared_ptr<DXRemotePrintingClientViewModelFactory> remotePrintingClientViewModelFactory_{};
  std::shared_ptr<DXRemoteScreenViewModelFactory> remoteScreenViewModelFactory_{};
  std::shared_ptr<DXRemoteScreenSessionMessageViewModelFactory> sessionMessageViewModelFactory_{};
  std::shared_ptr<DXSessionRecordingViewModelFactory> sessionRecordingViewModelFactory_{};
  std::shared_ptr<DXRemoteControlTitleViewModelFactory> titleViewModelFactory_{};
  std::shared_ptr<DXRemoteControlToolbarViewModelCompositionFactory> toolbarViewModelFactory_{};
};

// remoteScreenCount_ is a plain number and not the size of a container. Closing a screen does not
// lower it: with 2 set, closeRemoteScreenWithId() leaves 2.
struct NullDXRemoteControlRemoteScreenListViewModel : DXRemoteControlRemoteScreenListViewModel {
  std::weak_ptr<DXRemoteControlRemoteScreenListDelegate> delegate() const override {
    return delegate_;
  }
  void setDelegate(std::weak_ptr<DXRemoteControlRemoteScreenListDelegate> v) override {
    // Attaching a delegate does not replay existing screens to it, and start() does not either.
    // The test makes the added and removed calls itself.
    delegate_ = std::move(v);
  }
  std::uint64_t remoteScreenCount() const override { return remoteScreenCount_; }
  void closeRemoteScreenWithId(const std::string&) override {}
  void start() override {}
  std::weak_ptr<DXRemoteControlRemoteScreenListDelegate> delegate_;
  std::uint64_t remoteScreenCount_{};
};

// An addition passes the whole view model but a removal just the id, so an override that tracks
// screens needs a map keyed by remoteScreenIdentifier(). Removing everything comes as one call
// without ids and has to empty that map.
struct NullDXRemoteControlRemoteScreenListDelegate : DXRemoteControlRemoteScreenListDelegate {
  void addedRemoteScreenWithViewModel(
      std::shared_ptr<DXRemoteControlSessionRemoteScreenViewModel>) override {}
  void removedRemoteScreenWithRemoteScreenId(const std::string&) override {}
  void removeAllRemoteScreens() override {}
};

// The creating method takes no delegate, so one has to be set on the list afterwards. An override
// that starts its list before returning it would do so while no delegate is attached.
struct NullDXRemoteControlRemoteScreenListViewModelFactory
    : DXRemoteControlRemoteScreenListViewModelFactory {
  std::unique_ptr<DXRemoteControlRemoteScreenListViewModel>
  newRemoteControlRemoteScreenListViewModel() override {
    return nullptr;
  }
};

struct NullDXRemoteControlTitleViewModelFactory : DXRemoteControlTitleViewModelFactory {
  // Receives the monitor view model and the screen list as shared pointers by value. A title made
  // in an override may keep them alive; here the parameters are released and the caller's own
  // pointers are unaffected.
  std::unique_ptr<DXSessionTitleViewModel> newRemoteControlTitleViewModelWithRemoteMonitorViewModel(
      std::shared_ptr<DXToolbarRemoteMonitorViewModel>,
      std::shared_ptr<DXRemoteControlRemoteScreenListViewModel>) override {
    return nullptr;
  }
};

// Shares its entries with the test, which can keep a pointer and advance totalBytesDownloaded_ on
// an entry after the list has been handed out.
struct NullDXPasteboardDownloadViewModel : DXPasteboardDownloadViewModel {
  std::vector<std::shared_ptr<DXPasteboardDownloadItemViewModel>> downloadItems() const override {
    return downloadItems_;
  }
  std::vector<std::shared_ptr<DXPasteboardDownloadItemViewModel>> downloadItems_{};
};

struct NullDXPasteboardDownloadViewModelFactory : DXPasteboardDownloadViewModelFactory {
  // The empty result lets a test check that the download display copes with having no model at
  // all, which is a different case from a model with no items.
  std::unique_ptr<DXPasteboardDownloadViewModel> newPasteboardDownloadViewModel() override {
    return nullptr;
  }
};

// The progress figures are set by hand and not compared. Both start at 0, so code that computes a
// ratio has to handle a total of 0; with 50 of 200 bytes it gets 0.25.
struct NullDXPasteboardDownloadItemViewModel : DXPasteboardDownloadItemViewModel {
  std::string fileName() const override { return fileName_; }
  std::string pathExtension() const override { return pathExtension_; }
  std::string targetDirectory() const override { return targetDirectory_; }
  std::int64_t numberOfFiles() const override { return numberOfFiles_; }
  // Unsigned, so subtract with care: with 100 as the total and 101 bytes downloaded, the remainder
  // wraps around to 18446744073709551615 instead of becoming -1.
  std::uint64_t totalFileSize() const override { return totalFileSize_; }
  std::uint64_t totalBytesDownloaded() const override { return totalBytesDownloaded_; }
  double startTime() const override { return startTime_; }
  // Releases nothing, because no observer is stored here. stop() likewise leaves the figures in
  // place, so a stopped item reads just like one in progress.
  void removeObservers() override {}
  void stop() override {}
  std::string fileName_{};
  std::string pathExtension_{};
  std::string targetDirectory_{};
  std::int64_t numberOfFiles_{};
  std::uint64_t totalFileSize_{};
  std::uint64_t totalBytesDownloaded_{};
  double startTime_{};
};

// Holds a weak delegate and calls none of its methods. A test drives the delegate directly and
// uses the connector to check that setDelegate() was reached.
struct NullDXRemoteActionsConnectorViewModel : DXRemoteActionsConnectorViewModel {
  std::weak_ptr<DXRemoteActionsConnectorDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<DXRemoteActionsConnectorDelegate> v) override {
    delegate_ = std::move(v);
  }
  std::weak_ptr<DXRemoteActionsConnectorDelegate> delegate_;
};

// The three requests take no argument, so an override can tell them apart just by which method
// ran.
struct NullDXRemoteActionsConnectorDelegate : DXRemoteActionsConnectorDelegate {
  void openGeneralPreferences() override {}
  void openSecurityPreferences() override {}
  void openWakeOnLan() override {}
};

struct NullDXRemoteActionsConnectorViewModelFactory : DXRemoteActionsConnectorViewModelFactory {
  // Code that creates a connector and at once sets its delegate has to check for null first, or a
  // test with this factory dereferences a null pointer.
  std::unique_ptr<DXRemoteActionsConnectorViewModel> newRemoteActionsConnectorViewModel() override {
    return nullptr;
  }
};

struct NullDXRemotePrintingServerConnectorViewModel : DXRemotePrintingServerConnectorViewModel {
  std::weak_ptr<DXRemotePrintingServerConnectorDelegate> delegate() const override {
    return delegate_;
  }
  void setDelegate(std::weak_ptr<DXRemotePrintingServerConnectorDelegate> v) override {
    // Replaces the previous delegate without telling it. Passing an empty weak pointer detaches
    // the current one.
    delegate_ = std::move(v);
  }
  std::weak_ptr<DXRemotePrintingServerConnectorDelegate> delegate_;
};

struct NullDXRemotePrintingServerConnectorDelegate : DXRemotePrintingServerConnectorDelegate {
  // The reply is dropped, so the question gets neither true nor false. Override this and call the
  // reply with false to test a refusal, which is a different case from no answer at all.
  void showConfirmInstallPrinterDriverWithReplyCallback(std::function<void(bool)>) override {}
  void showPrinterDriverInstalledMessage() override {}
};

struct NullDXRemotePrintingServerConnectorViewModelFactory
    : DXRemotePrintingServerConnectorViewModelFactory {
  std::unique_ptr<DXRemotePrintingServerConnectorViewModel>
  newRemotePrintingServerConnectorViewModel() override {
    return nullptr;
  }
};

// Produces no events of its own: the status and progress calls of a print job have to be made by
// the test on the delegate that was set here.
struct NullDXRemotePrintingClientConnectorViewModel : DXRemotePrintingClientConnectorViewModel {
  std::weak_ptr<DXRemotePrintingClientConnectorDelegate> delegate() const override {
    return delegate_;
  }
  void setDelegate(std::weak_ptr<DXRemotePrintingClientConnectorDelegate> v) override {
    delegate_ = std::move(v);
  }
  std::weak_ptr<DXRemotePrintingClientConnectorDelegate> delegate_;
};

// Status and progress both carry a job number and a text, so an override can match them to one job
// when several overlap. Here they are dropped in whatever order they come, even progress for a job
// that was not announced.
struct NullDXRemotePrintingClientConnectorDelegate : DXRemotePrintingClientConnectorDelegate {
  void showAskForConfirmationFailed() override {}
  void showErrorMessageWithErrorType(DXRemotePrintingErrorType) override {}
  void showDocumentTransferStatusWithJobId(std::int64_t, const std::string&,
                                           DXRemotePrintingTransferStatusType) override {}
  void showDocumentTransferProgressUpdateWithJobId(std::int64_t, const std::string&,
                                                   double) override {}
};

struct NullDXRemotePrintingClientConnectorViewModelFactory
    : DXRemotePrintingClientConnectorViewModelFactory {
  std::unique_ptr<DXRemotePrintingClientConnectorViewModel>
  newRemotePrintingClientConnectorViewModel() override {
    return nullptr;
  }
};

// An unset delegate_ locks to null, so a test that forgets setDelegate() sees no notification in
// code that checks the pointer, and no error to explain why.
struct NullDXRemoteScriptingServerConnectorViewModel : DXRemoteScriptingServerConnectorViewModel {
  std::weak_ptr<DXRemoteScriptingServerConnectorDelegate> delegate() const override {
    return delegate_;
  }
  void setDelegate(std::weak_ptr<DXRemoteScriptingServerConnectorDelegate> v) override {
    delegate_ = std::move(v);
  }
  std::weak_ptr<DXRemoteScriptingServerConnectorDelegate> delegate_;
};

// Covers a script from download through start to finish or failure. The calls are independent, so
// a finish without a start passes unnoticed; a test that cares about the order appends each call
// to one log in its overrides.
struct NullDXRemoteScriptingServerConnectorDelegate : DXRemoteScriptingServerConnectorDelegate {
  void showDownloadStatusNotificationWithStatus(DXRemoteScriptingDownloadStatus,
                                                const std::string&) override {}
  void showUnknownExtensionErrorWithFileExtension(const std::string&) override {}
  void showStartExecutionNotificationWithScript(const std::string&, const std::string&) override {}
  // The end can be reported in two ways: this one has just a text, the next adds a result code.
  // Override both, or a finish reported through the other is missed.
  void showFinishExecutionNotificationWithScript(const std::string&) override {}
  void showFinishExecutionNotificationWithScriptResultCode(const std::string&,
                                                           std::int64_t) override {}
  void showExecutionFailedNotificationWithScript(const std::string&) override {}
};

struct NullDXRemoteScriptingServerConnectorViewModelFactory
    : DXRemoteScriptingServerConnectorViewModelFactory {
  std::unique_ptr<DXRemoteScriptingServerConnectorViewModel>
  newRemoteScriptingServerConnectorViewModel() override {
    return nullptr;
  }
};

// Keeps no list of participants, unlike NullDXRCSessionInfoViewModel. Who is present can be
// followed just through the join and leave calls on the delegate, which the test has to issue.
struct NullDXRCSessionInfoConnectorViewModel : DXRCSessionInfoConnectorViewModel {
  std::weak_ptr<DXRCSessionInfoConnectorDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<DXRCSessionInfoConnectorDelegate> v) override {
    delegate_ = std::move(v);
  }
  std::weak_ptr<DXRCSessionInfoConnectorDelegate> delegate_;
};

// Join and leave both pass a participant object. An override that tracks presence can compare
// accountID() instead of pointers, since two objects may describe the same participant.
struct NullDXRCSessionInfoConnectorDelegate : DXRCSessionInfoConnectorDelegate {
  void supporterDidJoinSession(
      std::shared_ptr<DXRCSessionInfoConnectorParticipantViewModel>) override {}
  void supporterDidLeaveSession(
      std::shared_ptr<DXRCSessionInfoConnectorParticipantViewModel>) override {}
};

struct NullDXRCSessionInfoConnectorViewModelFactory : DXRCSessionInfoConnectorViewModelFactory {
  std::unique_ptr<DXRCSessionInfoConnectorViewModel> newViewModel() override { return nullptr; }
};

// Unlike NullDXRCSessionInfoParticipantViewModel, the names and the account id have fields here
// that a test can assign. The short name is not derived: with displayName_ set to "Guest (12)",
// displayNameWithoutID() stays empty until its own field is set.
struct NullDXRCSessionInfoConnectorParticipantViewModel
    : DXRCSessionInfoConnectorParticipantViewModel {
  std::string displayName() const override { return displayName_; }
  std::string displayNameWithoutID() const override { return displayNameWithoutID_; }
  DXAccountID accountID() const override { return accountID_; }
  std::string accountPictureURL() const override { return accountPictureURL_; }
  std::string displayName_{};
  std::string displayNameWithoutID_{};
  DXAccountID accountID_{};
  std::string accountPictureURL_{};
};

// Its delegate double below adds no methods, so what can be tested with the pair is the link
// itself: set it, lock() it, and see it expire with its owner.
struct NullDXRemoteRebootClientConnectorViewModel : DXRemoteRebootClientConnectorViewModel {
  std::weak_ptr<DXRemoteRebootClientConnectorDelegate> delegate() const override {
    return delegate_;
  }
  void setDelegate(std::weak_ptr<DXRemoteRebootClientConnectorDelegate> v) override {
    delegate_ = std::move(v);
  }
  std::weak_ptr<DXRemoteRebootClientConnectorDelegate> delegate_;
};

struct NullDXRemoteRebootClientConnectorDelegate : DXRemoteRebootClientConnectorDelegate {};

struct NullDXRemoteRebootClientConnectorViewModelFactory
    : DXRemoteRebootClientConnectorViewModelFactory {
  std::unique_ptr<DXRemoteRebootClientConnectorViewModel> newRemoteRebootClientConnectorViewModel()
      override {
    return nullptr;
  }
};

// Does not record whether a change was denied, restricted or confirmed. Those outcomes appear just
// as calls on the delegate, so a test keeps them there.
struct NullDXChangeDirectionConnectorViewModel : DXChangeDirectionConnectorViewModel {
  std::weak_ptr<DXChangeDirectionConnectorDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<DXChangeDirectionConnectorDelegate> v) override {
    delegate_ = std::move(v);
  }
  std::weak_ptr<DXChangeDirectionConnectorDelegate> delegate_;
};

// Denied and restricted are notices without a reply, while the confirmation carries a function for
// the answer. An override of the confirmation therefore has a duty the other two do not have: to
// call that function.
struct NullDXChangeDirectionConnectorDelegate : DXChangeDirectionConnectorDelegate {
  void changeDirectionDenied() override {}
  void changeDirectionRestricted() override {}
  // The reply is called with neither true nor false, so the request stays open. The number beside
  // the name is dropped without a check.
  void confirmChangeDirectionWithDisplayName(const std::string&, std::uint64_t,
                                             std::function<void(bool)>) override {}
};

struct NullDXChangeDirectionConnectorViewModelFactory : DXChangeDirectionConnectorViewModelFactory {
  std::unique_ptr<DXChangeDirectionConnectorViewModel> newChangeDirectionConnectorViewModel()
      override {
    return nullptr;
  }
};

// Stores no last error. A failure is visible just through the delegate, so a test that expects one
// has to catch it in an override there.
struct NullDXQuickStepsClientConnectorViewModel : DXQuickStepsClientConnectorViewModel {
  std::weak_ptr<DXQuickStepsClientConnectorDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<DXQuickStepsClientConnectorDelegate> v) override {
    delegate_ = std::move(v);
  }
  std::weak_ptr<DXQuickStepsClientConnectorDelegate> delegate_;
};

struct NullDXQuickStepsClientConnectorDelegate : DXQuickStepsClientConnectorDelegate {
  // The error type is a plain unsigned integer, unlike the DXRemotePrintingErrorType used for
  // printing, so the compiler lets an unexpected number through. An override can assert the value.
  void showErrorMessageWithErrorType(std::uint64_t) override {}
};

struct NullDXQuickStepsClientConnectorViewModelFactory
    : DXQuickStepsClientConnectorViewModelFactory {
  std::unique_ptr<DXQuickStepsClientConnectorViewModel> newQuickStepsClientConnectorViewModel()
      override {
    return nullptr;
  }
};

// Has neither delegate nor fields, so nothing can be attached or read. Passing one around tells a
// test just whether the pointer was kept.
struct NullDXRemoteUpdateServerConnectorViewModel : DXRemoteUpdateServerConnectorViewModel {};

struct NullDXRemoteUpdateServerConnectorViewModelFactory
    : DXRemoteUpdateServerConnectorViewModelFactory {
  std::unique_ptr<DXRemoteUpdateServerConnectorViewModel> newRemoteUpdateConnectorViewModel()
      override {
    return nullptr;
  }
};

// Stores three callbacks of different shape: one is a bare notice, one supplies a window, and one
// receives a print action. The test has to fire them, and should check each for emptiness, as they
// are set one by one.
struct NullDXRemotePrintingClientViewModel : DXRemotePrintingClientViewModel {
  std::function<void()> systemPrintOperationFinishedCallback() const override {
    return systemPrintOperationFinishedCallback_;
  }
  void setSystemPrintOperationFinishedCallback(std::function<void()> v) override {
    systemPrintOperationFinishedCallback_ = std::move(v);
  }
  // This callback returns a window. A handler may return null, which differs from having no
  // handler: the first calls for a check of the result, the second for a check of the function
  // itself.
  std::function<std::shared_ptr<platform::ui::Window>()> documentWindowCallback() const override {
    return documentWindowCallback_;
  }
  void setDocumentWindowCallback(
      std::function<std::shared_ptr<platform::ui::Window>()> v) override {
    documentWindowCallback_ = std::move(v);
  }
  // The handler gets the view model as a shared pointer and may keep it after returning, for
  // example for as long as a window shows it.
  std::function<void(std::shared_ptr<DXRemotePrintingPrintActionViewModel>)>
  printActionWindowCallback() const override {
    return printActionWindowCallback_;
  }
  void setPrintActionWindowCallback(
      std::function<void(std::shared_ptr<DXRemotePrintingPrintActionViewModel>)> v) override {
    printActionWindowCallback_ = std::move(v);
  }
  std::function<void()> systemPrintOperationFinishedCallback_;
  std::function<std::shared_ptr<platform::ui::Window>()> documentWindowCallback_;
  std::function<void(std::shared_ptr<DXRemotePrintingPrintActionViewModel>)>
      printActionWindowCallback_;
};

struct NullDXRemotePrintingClientViewModelFactory : DXRemotePrintingClientViewModelFactory {
  std::unique_ptr<DXRemotePrintingClientViewModel> newRemotePrintingClientViewModel() override {
    return nullptr;
  }
};

// Printing, opening the system window and opening the document each have an enabled flag and a
// state, none tied to another. selectedPrinterName_ need not occur in printerNames_, so a test can
// present a printer that has gone away.
struct NullDXRemotePrintingPrintActionViewModel : DXRemotePrintingPrintActionViewModel {
  std::string documentName() const override { return documentName_; }
  // An empty optional is not the same as 0 pages: has_value() is false by default and becomes true
  // once 0 or 3 is assigned. Calling value() on the default throws std::bad_optional_access.
  std::optional<std::int64_t> numberOfPages() const override { return numberOfPages_; }
  std::string selectedPrinterName() const override { return selectedPrinterName_; }
  std::vector<std::string> printerNames() const override { return printerNames_; }
  bool printDocumentEnabled() const override { return printDocumentEnabled_; }
  std::int64_t printDocumentState() const override { return printDocumentState_; }
  bool openSystemPrintingWindowEnabled() const override { return openSystemPrintingWindowEnabled_; }
  std::int64_t openSystemPrintingWindowState() const override {
    return openSystemPrintingWindowState_;
  }
  bool openDocumentEnabled() const override { return openDocumentEnabled_; }
  std::int64_t openDocumentState() const override { return openDocumentState_; }
  bool dontAskAgainInThisSession() const override { return dontAskAgainInThisSession_; }
  std::function<void()> operationFinishedCallback() const override {
    return operationFinishedCallback_;
  }
  void setOperationFinishedCallback(std::function<void()> v) override {
    operationFinishedCallback_ = std::move(v);
  }
  // Leaves the three action states and their enabled flags as they were. A test of a changed
  // selection has to write the matching state field in an override.
  void selectActionType(DXRemotePrintingActionType) override {}
  // Neither ok() nor cancel() calls operationFinishedCallback_, so code waiting for the end of the
  // operation has to be released by the test, which invokes the callback itself.
  void ok() override {}
  void cancel() override {}
  std::string documentName_{};
  std::optional<std::int64_t> numberOfPages_{};
  std::string selectedPrinterName_{};
  std::vector<std::string> printerNames_{};
  bool printDocumentEnabled_{};
  std::int64_t printDocumentState_{};
  bool openSystemPrintingWindowEnabled_{};
  std::int64_t openSystemPrintingWindowState_{};
  bool openDocumentEnabled_{};
  std::int64_t openDocumentState_{};
  bool dontAskAgainInThisSession_{};
  std::function<void()> operationFinishedCallback_;
};

// To follow the printing path, a test can override this to return a
// NullDXRemotePrintingPrintActionViewModel with its printer names filled in, move the result into
// a shared_ptr, and pass that to the function from printActionWindowCallback(), once one is set.
struct NullDXRemotePrintingPrintActionViewModelFactory
    : DXRemotePrintingPrintActionViewModelFactory {
  std::unique_ptr<DXRemotePrintingPrintActionViewModel> newPrintActionViewModel() override {
    return nullptr;
  }
};
