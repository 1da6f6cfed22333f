/*
 * Abstract interfaces through which a session window's views read the state of a remote-control
 * toolbar and trigger its actions. DXToolbarViewModelComposition is the root: it hands out one
 * shared object per toolbar section, and a second composition for the dashboard, whose factories
 * make the navigation and preview models. A view reads the Visible, Available, Enabled and State
 * getters, then calls an action; some actions report their outcome as a raw enumeration value
 * through a DXCompletion, the rest return nothing. The sections declare no change notification for
 * their getters, so a view has to read them again after an action. Traffic from model to view runs
 * through the stored callbacks and the session interaction delegate.
 */
#pragma once

// The toolbar of a remote-control session window: its composition, sections and dashboard.
// Interfaces that the host application implements and the views call. Every member is required;
// a `delegate` is held weakly, callback properties are stored by value, and an operation whose
// name begins with `new` hands the new object to the caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXEnumerations.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXExport.h"
#include "standins/remotesession/DXFoundation/DXFoundation.h"
#include "standins/remotesession/DXUIBaseViewModels/DXUIBaseViewModels.h"
#include "standins/remotesession/DXUISessionBaseViewModels/DXUISessionBaseViewModels.h"

// The composition names sections that are defined further down, so they are declared first. A
// shared_ptr to an incomplete type is enough to declare a getter; calling a member of the section
// needs its full definition.
class DXToolbarViewModelComposition;
class DXSessionRecordingActionsViewModel;
class DXToolbarCommunicationViewModel;
class DXToolbarLeaveStickyNoteViewModel;
class DXToolbarQualityViewModel;
class DXToolbarRemoteInteractionViewModel;
class DXToolbarRemoteMonitorViewModel;
class DXToolbarScreenResolutionViewModel;
class DXToolbarRemotePrintingViewModel;
class DXToolbarRemoteUpdateViewModel;
class DXToolbarSessionInteractionViewModel;
class DXToolbarSessionInteractionDelegate;
class DXToolbarSessionSummaryViewModel;
class DXToolbarWidgetActivationViewModel;
class DXToolbarWinUIControlEventsViewModel;
class DXToolbarQuickStepsViewModel;
class DXQuickStepsMenuItemViewModel;
class DXToolbarRemoteScriptingViewModel;
class DXRemoteScriptingMenuItemViewModel;
class DXDashboardViewModelComposition;
class DXDashboardViewModelCompositionFactory;
class DXDashboardViewModel;
class DXDashboardViewModelFactory;
class DXDashboardNavigationViewModel;
class DXDashboardNavigationBarViewModel;
class DXDashboardNavigationViewModelFactory;
class DXDashboardPreviewViewModel;
class DXDashboardPreviewViewModelFactory;
class DXDashboardPageViewModel;
class DXDashboardConnectionsPageViewModel;
class DXDashboardDevicesPageViewModel;
class DXDashboardGeneralInfoPageViewModel;
class DXDashboardPageViewModelFactory;

// What the session window builds its toolbar from. Six sections may be absent (null):
class DX_EXPORT DXToolbarViewModelComposition {
 public:
  // Virtual, so that deleting an implementation through this interface runs its own destructor. It
  // is declared without a body here, as in the classes below, so each one needs exactly one
  // definition in a source file, or linking fails.
  virtual ~DXToolbarViewModelComposition();
  virtual std::string title() const = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual bool controlsEnabled() const = 0;
  // A switch the window itself can write, whereas the Enabled getters of the sections have no
  // setter. Nothing in the interface makes one follow from the other, so a view has to take both
  // into account.
  virtual void setControlsEnabled(bool controlsEnabled) = 0;
  // The factory getters of this class return an object that makes view models, not the view model
  // itself, so the view decides when one is created.
  virtual std::shared_ptr<DXConnectionInfoViewModelFactory> connectionInfoViewModelFactory()
      const = 0;
  virtual std::shared_ptr<DXCustomQualityViewModelFactory> customQualityViewModelFactory()
      const = 0;
  virtual std::shared_ptr<DXSessionCommentViewModelFactory> sessionCommentViewModelFactory()
      const = 0;
  // A section that is present and one that may be absent have the same return type, so compare the
  // pointer with null before the first call. The pointer is shared: a view that keeps it also
  // keeps the section alive, even after the composition is gone.
  virtual std::shared_ptr<DXSessionRecordingActionsViewModel> sessionRecordingViewModel() const = 0;
  virtual std::shared_ptr<DXToolbarCommunicationViewModel> communicationViewModel() const = 0;
  virtual std::shared_ptr<DXToolbarLeaveStickyNoteViewModel> leaveStickyNoteViewModel() const = 0;
  virtual std::shared_ptr<DXToolbarQualityViewModel> qualityViewModel() const = 0;
  virtual std::shared_ptr<DXToolbarRemoteInteractionViewModel> remoteInteractionViewModel()
      const = 0;
  virtual std::shared_ptr<DXToolbarSessionSummaryViewModel> sessionSummaryViewModel() const = 0;
  virtual std::shared_ptr<DXToolbarRemoteMonitorViewModel> remoteMonitorViewModel() const = 0;
  virtual std::shared_ptr<DXToolbarRemotePrintingViewModel> remotePrintingViewModel() const = 0;
  virtual std::shared_ptr<DXToolbarRemoteUpdateViewModel> remoteUpdateViewModel() const = 0;
  virtual std::shared_ptr<DXToolbarSessionInteractionViewModel> sessionInteractionViewModel()
      const = 0;
  virtual std::shared_ptr<DXToolbarWidgetActivationViewModel> toolbarWidgetActivationViewModel()
      const = 0;
  virtual std::shared_ptr<DXToolbarWinUIControlEventsViewModel> winUIControlEventsViewModel()
      const = 0;
  // Leads to a composition of its own, so the dashboard's models and factories are reached in two
  // steps: first this pointer, then its getters.
  virtual std::shared_ptr<DXDashboardViewModelComposition> dashboardViewModelComposition()
      const = 0;
  virtual std::shared_ptr<DXToolbarQuickStepsViewModel> quickStepsViewModel() const = 0;
  virtual std::shared_ptr<DXToolbarRemoteScriptingViewModel> remoteScriptingViewModel() const = 0;
  virtual std::shared_ptr<DXToolbarInvitationViewModelFactory> invitationViewModelFactory()
      const = 0;
};

// Three flags cover start or resume, pause and stop, but there are only two operations. Pausing
// has no call of its own, so a pause control has to go through toggleScreenRecording, and which
// flag applies depends on sessionRecordState().
class DX_EXPORT DXSessionRecordingActionsViewModel {
 public:
  virtual ~DXSessionRecordingActionsViewModel();
  // Visible and Enabled are independent answers: a control can be shown and still be greyed out,
  // so a view must read both.
  virtual bool sessionRecordVisible() const = 0;
  virtual bool sessionRecordEnabled() const = 0;
  virtual DXSessionRecordingState sessionRecordState() const = 0;
  virtual bool sessionRecordStartResumeEnabled() const = 0;
  virtual bool sessionRecordPauseEnabled() const = 0;
  virtual bool sessionRecordStopEnabled() const = 0;
  // A double, so fractions of a second are possible: 90.5 is one minute and 30.5 seconds. Round it
  // before formatting it as minutes and seconds.
  virtual double durationInSeconds() const = 0;
  // The completion receives a raw value of DXSessionRecordingActionsToggleResult.
  virtual void toggleScreenRecording(DXCompletion completion) = 0;
  // The completion receives a raw value of DXSessionRecordingActionsStopResult.
  virtual void stopScreenRecording(DXCompletion completion) = 0;
};

// Visible and Enabled do not always come in pairs here. Chat, video, VoIP, whiteboard, invitation
// and change of direction have both; asking for access and the comment after the session have only
// Visible; file transfer, file box, local file share and remote audio have only Enabled. Code that
// treats the controls alike must allow for the missing half.
class DX_EXPORT DXToolbarCommunicationViewModel {
 public:
  virtual ~DXToolbarCommunicationViewModel();
  virtual bool askForAccessVisible() const = 0;
  virtual bool commentAfterSessionVisible() const = 0;
  virtual bool changeDirectionVisible() const = 0;
  virtual bool inviteParticipantVisible() const = 0;
  virtual bool widgetChatVisible() const = 0;
  virtual bool widgetVideoVisible() const = 0;
  virtual bool widgetVoIPVisible() const = 0;
  virtual bool widgetWhiteBoardVisible() const = 0;
  virtual bool fileTransferEnabled() const = 0;
  virtual bool inviteParticipantEnabled() const = 0;
  virtual bool remoteAudioEnabled() const = 0;
  virtual bool changeDirectionEnabled() const = 0;
  virtual bool widgetChatEnabled() const = 0;
  virtual bool inSessionChatAccessControlAllowed() const = 0;
  virtual bool widgetFileBoxEnabled() const = 0;
  virtual bool fileShareLocalEnabled() const = 0;
  virtual bool widgetVideoEnabled() const = 0;
  virtual bool widgetVoIPEnabled() const = 0;
  virtual bool widgetWhiteBoardEnabled() const = 0;
  // A plain integer, unlike the typed state of the recording section, so the compiler does not
  // catch a comparison with a value from the wrong set.
  virtual std::int64_t remoteAudioState() const = 0;
  // The completion receives a raw value of DXToolbarAskForRemoteControlAccessResult.
  virtual void askForRemoteControlAccess(DXCompletion completion) = 0;
  // The completion receives a raw value of DXToolbarChangeDirectionResult.
  virtual void changeDirection(DXCompletion completion) = 0;
  // Takes no target value and reports nothing back. A caller that wants a particular setting has
  // to read remoteAudioState() first, because a second call asks for another change and not for
  // the same result again.
  virtual void toggleRemoteSound() = 0;
};

class DX_EXPORT DXToolbarLeaveStickyNoteViewModel {
 public:
  virtual ~DXToolbarLeaveStickyNoteViewModel();
  virtual bool leaveStickyNoteEnabled() const = 0;
  virtual bool stickyNoteVisible() const = 0;
  virtual void leaveStickyNote() = 0;
};

// Automatic, custom, best quality and best speed are four separate selections, each with its own
// Enabled and State getter, and not one enumeration. After selecting one, a view should read all
// four states again, since the mode that was active before may have changed too.
class DX_EXPORT DXToolbarQualityViewModel {
 public:
  virtual ~DXToolbarQualityViewModel();
  virtual bool qualityAutoSelectEnabled() const = 0;
  virtual bool qualityCustomEnabled() const = 0;
  virtual bool qualityMenuEnabled() const = 0;
  virtual bool qualityOptimizeQualityEnabled() const = 0;
  virtual bool qualityOptimizeSpeedEnabled() const = 0;
  virtual bool removeWallpaperEnabled() const = 0;
  virtual bool showRemoteCursorEnabled() const = 0;
  virtual std::int64_t qualityAutoSelectState() const = 0;
  virtual std::int64_t qualityCustomState() const = 0;
  virtual std::int64_t qualityOptimizeQualityState() const = 0;
  virtual std::int64_t qualityOptimizeSpeedState() const = 0;
  virtual std::int64_t removeWallpaperState() const = 0;
  virtual std::int64_t showRemoteCursorState() const = 0;
  // The cursor toggle has no completion, while the wallpaper toggle next to it does. Its effect
  // can therefore be seen only through showRemoteCursorState().
  virtual void toggleRemoteCursor() = 0;
  // The completion receives a raw value of DXToolbarRemoveWallpaperResult.
  virtual void toggleRemoveWallpaper(DXCompletion completion) = 0;
  virtual void selectQualityAuto() = 0;
  virtual void selectQualityCustom() = 0;
  virtual void selectQualityQuality() = 0;
  virtual void selectQualitySpeed() = 0;
};

class DX_EXPORT DXToolbarRemoteInteractionViewModel {
 public:
  virtual ~DXToolbarRemoteInteractionViewModel();
  virtual bool blackScreenVisible() const = 0;
  virtual bool disablePartnerInputVisible() const = 0;
  virtual bool ctrlAltDelEnabled() const = 0;
  virtual bool blackScreenOnDisableInputEnabled() const = 0;
  virtual bool disablePartnerInputEnabled() const = 0;
  // Read-only in this interface: unlike the black screen and the partner's input, this option has
  // no action here that changes it.
  virtual std::int64_t blackScreenOnDisableInputState() const = 0;
  virtual std::int64_t disablePartnerInputState() const = 0;
  // The enumeration has five raw values, so the state cannot be reduced to on or off without
  // deciding what the others mean for the control. sendShowBlackScreen takes no target state
  // either, so read this before calling it.
  virtual DXBlackScreenState blackScreenState() const = 0;
  // The completion receives a raw value of DXToolbarCtrlAltDeleteResult.
  virtual void sendCtrlAltDelete(DXCompletion completion) = 0;
  // The completion receives a raw value of DXToolbarShowBlackScreenResult.
  virtual void sendShowBlackScreen(DXCompletion completion) = 0;
  // The completion receives a raw value of DXToolbarShowDisableServerInputResult.
  virtual void sendDisableServerInput(DXCompletion completion) = 0;
};

// Describes the remote side's monitors and resolutions and lets the view switch between them. The
// lists and counts come from separate getters, each a snapshot, so two of them read at different
// moments need not agree.
class DX_EXPORT DXToolbarRemoteMonitorViewModel {
 public:
  virtual ~DXToolbarRemoteMonitorViewModel();
  // A function that receives another function. The view installs the outer one; the model calls it
  // when it needs an answer and passes a reply function, which the view calls with a bool once the
  // user has chosen. The answer may thus come long after the outer call has returned. Check the
  // outer function for emptiness before calling it, because an empty std::function throws
  // std::bad_function_call.
  virtual std::function<void(std::function<void(bool)>)> promptMultipleMonitorsBlockCallback()
      const = 0;
  // Whatever the function captures lives as long as the model stores it. A view that owns the
  // model and captures itself by shared_ptr forms a cycle in which neither is freed; capture a
  // weak_ptr instead.
  virtual void setPromptMultipleMonitorsBlockCallback(
      std::function<void(std::function<void(bool)>)> promptMultipleMonitorsBlockCallback) = 0;
  virtual bool changeScreenResolutionEnabled() const = 0;
  virtual bool refreshEnabled() const = 0;
  virtual bool selectMonitorEnabled() const = 0;
  virtual bool singleWindowEnabled() const = 0;
  virtual bool wholeDesktopEnabled() const = 0;
  virtual std::int64_t scaledScalingState() const = 0;
  virtual std::int64_t singleWindowState() const = 0;
  virtual platform::foundation::Size remoteOriginalResolution() const = 0;
  // Signed, while numberOfMonitors() is unsigned and wider. In a direct comparison a negative
  // value is converted first: -1 becomes 18446744073709551615, so -1 < 2 comes out false. Test for
  // a negative number before comparing.
  virtual std::int32_t selectedMonitor() const = 0;
  virtual std::uint64_t numberOfMonitors() const = 0;
  // Check an index against the size of this vector and not against numberOfMonitors(), which is a
  // separate call and may reflect another moment.
  virtual std::vector<std::string> monitorNames() const = 0;
  virtual std::vector<std::shared_ptr<DXToolbarScreenResolutionViewModel>> screenResolutions()
      const = 0;
  // Takes a monitor number of the same type as selectedMonitor(). Nothing here ties that number to
  // a position in monitorNames(), so do not pass a list index without knowing how the
  // implementation numbers monitors.
  virtual void openMonitorWithNumber(std::int32_t number) = 0;
  virtual void selectMonitorWithNumber(std::int32_t number) = 0;
  virtual void sendRefresh() = 0;
  virtual void toggleSingleWindow() = 0;
  // The completion receives a raw value of DXToolbarChangeScreenResolutionResult.
  virtual void changeToScreenResolutionWithIdentifier(std::uint32_t identifier,
                                                      DXCompletion completion) = 0;
};

// One entry of screenResolutions(). The view shows resolution() and hands identifier() back to
// changeToScreenResolutionWithIdentifier, so a choice is made by identifier and not by list
// position or size.
class DX_EXPORT DXToolbarScreenResolutionViewModel {
 public:
  virtual ~DXToolbarScreenResolutionViewModel();
  virtual std::uint64_t identifier() const = 0;
  virtual platform::foundation::Size resolution() const = 0;
};

// Available and Enabled are two separate questions, a pair that the update, quick steps, scripting
// and dashboard interfaces repeat. Neither implies the other by contract, so read both.
class DX_EXPORT DXToolbarRemotePrintingViewModel {
 public:
  virtual ~DXToolbarRemotePrintingViewModel();
  virtual bool remotePrintingAvailable() const = 0;
  virtual bool remotePrintingEnabled() const = 0;
  virtual std::int64_t remotePrintingState() const = 0;
  // Gives no result, so the control has to be refreshed from remotePrintingState() and must not
  // assume that the change was made.
  virtual void toogleRemotePrinting() = 0;
};

class DX_EXPORT DXToolbarRemoteUpdateViewModel {
 public:
  virtual ~DXToolbarRemoteUpdateViewModel();
  virtual bool remoteUpdateAvailable() const = 0;
  virtual bool remoteUpdateEnabled() const = 0;
  virtual void sendRemoteUpdate() = 0;
};

// Locking, restarting, clipboard and system key actions, with a delegate for the one question that
// the model puts to the view. Log off, reboot and safe reboot report through the same result
// enumeration, so a handler shared by them cannot tell from the value which action it belongs to;
// capture that in the completion.
class DX_EXPORT DXToolbarSessionInteractionViewModel {
 public:
  virtual ~DXToolbarSessionInteractionViewModel();
  // Call lock() and test the result before use, since the view may already be gone.
  virtual std::weak_ptr<DXToolbarSessionInteractionDelegate> delegate() const = 0;
  // The model does not keep the delegate alive, so something else must own it: a delegate made on
  // the spot and passed in with no other owner expires as soon as the call ends.
  virtual void setDelegate(std::weak_ptr<DXToolbarSessionInteractionDelegate> delegate) = 0;
  virtual bool autoLockOnSessionEndEnabled() const = 0;
  virtual bool ctrlAltDeleteVisible() const = 0;
  virtual bool lockComputerEnabled() const = 0;
  virtual bool lockMenuEnabled() const = 0;
  virtual bool remoteLogoffEnabled() const = 0;
  virtual bool remoteRebootEnabled() const = 0;
  virtual bool remoteRebootMenuEnabled() const = 0;
  virtual bool remoteSafeRebootEnabled() const = 0;
  virtual bool sendSystemKeyCombinationsEnabled() const = 0;
  // The sense is the reverse of the Visible getters: true means that the menu is not shown. Negate
  // it when it feeds the same display code.
  virtual bool clipboardSyncMenuHidden() const = 0;
  virtual bool remoteIsOSX() const = 0;
  virtual std::int64_t autoLockOnSessionEndState() const = 0;
  // The integer states for auto-lock, system keys and clipboard sync can be written, unlike those
  // of the other sections. Auto-lock and clipboard sync also have an action of their own below;
  // system keys have only the setter.
  virtual void setAutoLockOnSessionEndState(std::int64_t autoLockOnSessionEndState) = 0;
  virtual std::int64_t sendSystemKeyCombinationsState() const = 0;
  virtual void setSendSystemKeyCombinationsState(std::int64_t sendSystemKeyCombinationsState) = 0;
  virtual std::int64_t clipboardSyncState() const = 0;
  virtual void setClipboardSyncState(std::int64_t clipboardSyncState) = 0;
  virtual void sendAutoLockWorkstation() = 0;
  virtual void sendLockWorkstation() = 0;
  // The completion receives a raw value of DXToolbarRemoteRebootResult.
  virtual void sendRemoteLogOff(DXCompletion completion) = 0;
  // The completion receives a raw value of DXToolbarRemoteRebootResult.
  virtual void sendRemoteReboot(DXCompletion completion) = 0;
  // The completion receives a raw value of DXToolbarRemoteRebootResult.
  virtual void sendRemoteSafeReboot(DXCompletion completion) = 0;
  virtual void toggleSynchronizeClipboard() = 0;
  virtual void sendLocalClipboardContents() = 0;
  virtual void sendLocalClipboardContentsAsKeystrokes() = 0;
  // Neither returns the contents nor takes a completion, so the caller does not receive the remote
  // clipboard through this interface.
  virtual void requestRemoteClipboardContents() = 0;
};

// Implemented by the views; they call responseCallback to go ahead.
class DX_EXPORT DXToolbarSessionInteractionDelegate {
 public:
  virtual ~DXToolbarSessionInteractionDelegate();
  // The callback has no argument, so refusing means not calling it; the model gets no explicit no.
  // The callback is passed by value and can be kept until a dialog closes, but the name and the
  // IDs are references that may end with this call, so copy them if the dialog outlives it.
  virtual void confirmMultiUserRemoteRebootWithPartnerName(
      const std::string& partnerName, const DXPortlineID& partnerPortlineID,
      const DXPortlineID& partnerServerPortlineID, bool isLogoff,
      std::function<void()> responseCallback) = 0;
};

class DX_EXPORT DXToolbarSessionSummaryViewModel {
 public:
  virtual ~DXToolbarSessionSummaryViewModel();
  virtual bool isCollectingData() const = 0;
};

// Requests only: no result and no flags. Whether chat, video, whiteboard or file box may be
// offered is answered by the widget getters of DXToolbarCommunicationViewModel, so a control for
// them needs both sections.
class DX_EXPORT DXToolbarWidgetActivationViewModel {
 public:
  virtual ~DXToolbarWidgetActivationViewModel();
  virtual void requestChat() = 0;
  virtual void requestAudioConference() = 0;
  virtual void requestVideo() = 0;
  virtual void requestWhiteboard() = 0;
  virtual void requestFileBox() = 0;
};

// One flag for the whole group and one for each of its six events. All six actions report through
// the same enumeration, so a common completion must capture which event it was for.
class DX_EXPORT DXToolbarWinUIControlEventsViewModel {
 public:
  virtual ~DXToolbarWinUIControlEventsViewModel();
  virtual bool winUIControlEventsEnabled() const = 0;
  virtual bool winUIControlEventAppCommandsBottomEnabled() const = 0;
  virtual bool winUIControlEventAppCommandsTopEnabled() const = 0;
  virtual bool winUIControlEventCharmsEnabled() const = 0;
  virtual bool winUIControlEventSnapEnabled() const = 0;
  virtual bool winUIControlEventStartEnabled() const = 0;
  virtual bool winUIControlEventSwitchAppsEnabled() const = 0;
  // The completion receives a raw value of DXToolbarWinUIControlEventsResult.
  virtual void sendWinUIControlEventAppCommandsBottom(DXCompletion completion) = 0;
  // The completion receives a raw value of DXToolbarWinUIControlEventsResult.
  virtual void sendWinUIControlEventAppCommandsTop(DXCompletion completion) = 0;
  // The completion receives a raw value of DXToolbarWinUIControlEventsResult.
  virtual void sendWinUIControlEventCharms(DXCompletion completion) = 0;
  // The completion receives a raw value of DXToolbarWinUIControlEventsResult.
  virtual void sendWinUIControlEventSnap(DXCompletion completion) = 0;
  // The completion receives a raw value of DXToolbarWinUIControlEventsResult.
  virtual void sendWinUIControlEventStart(DXCompletion completion) = 0;
  // The completion receives a raw value of DXToolbarWinUIControlEventsResult.
  virtual void sendWinUIControlEventSwitchApps(DXCompletion completion) = 0;
};

// The view builds a menu from menuItemViewModels() and passes the chosen item object back to run
// it, so it needs no mapping from type or tag to an action.
class DX_EXPORT DXToolbarQuickStepsViewModel {
 public:
  virtual ~DXToolbarQuickStepsViewModel();
  virtual bool quickStepsAvailable() const = 0;
  virtual bool quickStepsEnabled() const = 0;
  virtual DXQuickStepsState quickStepsState() const = 0;
  virtual std::vector<std::shared_ptr<DXQuickStepsMenuItemViewModel>> menuItemViewModels()
      const = 0;
  // The pointer is passed by value, so the item stays alive for the whole call even if the list it
  // came from is rebuilt meanwhile.
  virtual void executeQuickStepWithMenuItemViewModel(
      std::shared_ptr<DXQuickStepsMenuItemViewModel> menuItemViewModel) = 0;
};

class DX_EXPORT DXQuickStepsMenuItemViewModel {
 public:
  virtual ~DXQuickStepsMenuItemViewModel();
  virtual DXQuickStepType type() const = 0;
  // An enumeration with six raw values and not a flag, and separate from enabled(). Compare it
  // with a named value; do not treat it as true or false.
  virtual DXQuickStepAvailable available() const = 0;
  virtual bool enabled() const = 0;
  virtual std::int64_t tag() const = 0;
};

// Follows the pattern of the quick steps section: list the items, show them, pass the chosen one
// back. In addition it has a run-as-admin state for the section as a whole, which the items learn
// of through their own update method.
class DX_EXPORT DXToolbarRemoteScriptingViewModel {
 public:
  virtual ~DXToolbarRemoteScriptingViewModel();
  virtual bool remoteScriptingAvailable() const = 0;
  virtual bool remoteScriptingEnabled() const = 0;
  virtual DXRemoteScriptingState remoteScriptingState() const = 0;
  virtual DXRemoteScriptingRunAsAdminState remoteScriptingRunAsAdminState() const = 0;
  virtual std::vector<std::shared_ptr<DXRemoteScriptingMenuItemViewModel>> menuItemViewModels()
      const = 0;
  virtual void executeScriptWithMenuItemViewModel(
      std::shared_ptr<DXRemoteScriptingMenuItemViewModel> menuItemViewModel) = 0;
  virtual void manageScripts() = 0;
};

class DX_EXPORT DXRemoteScriptingMenuItemViewModel {
 public:
  virtual ~DXRemoteScriptingMenuItemViewModel();
  virtual DXScriptType type() const = 0;
  // Use this and not title() to recognise a script, since the title is display text and nothing
  // here requires it to be unique.
  virtual std::string identifier() const = 0;
  virtual std::string title() const = 0;
  virtual std::string toolTip() const = 0;
  virtual bool enabled() const = 0;
  // Acts on one item, so a change for the whole menu means walking menuItemViewModels() and
  // calling it on each. Read enabled() again afterwards; the argument describes the admin setting
  // and is not the item's own enabled flag.
  virtual void updateStateWithRunAdAdminEnabled(bool enabled) = 0;
};

// Holds one shared dashboard model, but factories for navigation and preview, which can thus be
// made afresh for each view. Pages are not reached from here: they come from
// DXDashboardNavigationViewModel by identifier.
class DX_EXPORT DXDashboardViewModelComposition {
 public:
  virtual ~DXDashboardViewModelComposition();
  virtual std::shared_ptr<DXDashboardViewModel> viewModel() const = 0;
  virtual std::shared_ptr<DXDashboardNavigationViewModelFactory> navigationViewModelFactory()
      const = 0;
  virtual std::shared_ptr<DXDashboardPreviewViewModelFactory> previewViewModelFactory() const = 0;
};

// The result has a single owner. It can be moved into a shared_ptr, which is the form that
// DXToolbarViewModelComposition returns.
class DX_EXPORT DXDashboardViewModelCompositionFactory {
 public:
  virtual ~DXDashboardViewModelCompositionFactory();
  virtual std::unique_ptr<DXDashboardViewModelComposition> newDashboardViewModelComposition() = 0;
};

// Of the four answers only visibility can be written by a view; availability, enabledness and
// whether to display the preview are decided by the implementation.
class DX_EXPORT DXDashboardViewModel {
 public:
  virtual ~DXDashboardViewModel();
  virtual bool dashboardAvailable() const = 0;
  virtual bool dashboardEnabled() const = 0;
  virtual bool dashboardVisible() const = 0;
  virtual void setDashboardVisible(bool dashboardVisible) = 0;
  virtual bool shouldDisplayDashboardPreview() const = 0;
};

class DX_EXPORT DXDashboardViewModelFactory {
 public:
  virtual ~DXDashboardViewModelFactory();
  virtual std::unique_ptr<DXDashboardViewModel> newDashboardViewModel() = 0;
};

// Drives the dashboard's page changes. A view starts with initialPageIdentifier(), looks that page
// up with pageViewModelForIdentifier and shows the page's web data source; a later selection
// brings a new identifier through selectPageCallback and repeats the lookup. Install the callbacks
// before loading navigationDataSource(), so that none is empty when the first event arrives.
class DX_EXPORT DXDashboardNavigationViewModel {
 public:
  virtual ~DXDashboardNavigationViewModel();
  virtual std::string initialPageIdentifier() const = 0;
  virtual std::function<void(double)> panelWidthCallback() const = 0;
  virtual void setPanelWidthCallback(std::function<void(double)> panelWidthCallback) = 0;
  // The identifier arrives as a reference, so a handler that defers the page change must copy the
  // string.
  virtual std::function<void(const std::string&)> selectPageCallback() const = 0;
  virtual void setSelectPageCallback(
      std::function<void(const std::string&)> selectPageCallback) = 0;
  virtual std::function<void()> backCallback() const = 0;
  virtual void setBackCallback(std::function<void()> backCallback) = 0;
  virtual std::function<void()> closeCallback() const = 0;
  virtual void setCloseCallback(std::function<void()> closeCallback) = 0;
  virtual std::shared_ptr<DXWebViewDataSource> navigationDataSource() const = 0;
  // Returns the base type, which has no back callback. To set one, cast with
  // std::dynamic_pointer_cast to the devices or general info page and test the result, which is
  // null for a page of another type. Test the returned pointer too before using it.
  virtual std::shared_ptr<DXDashboardPageViewModel> pageViewModelForIdentifier(
      const std::string& identifier) = 0;
};

// Reports a height where the navigation model reports a width. Its back callback is a property of
// its own, so setting the one on DXDashboardNavigationViewModel does not set this one.
class DX_EXPORT DXDashboardNavigationBarViewModel {
 public:
  virtual ~DXDashboardNavigationBarViewModel();
  virtual std::function<void(double)> panelHeightCallback() const = 0;
  virtual void setPanelHeightCallback(std::function<void(double)> panelHeightCallback) = 0;
  virtual std::function<void()> backCallback() const = 0;
  virtual void setBackCallback(std::function<void()> backCallback) = 0;
  virtual std::shared_ptr<DXWebViewDataSource> navigationBarDataSource() const = 0;
};

class DX_EXPORT DXDashboardNavigationViewModelFactory {
 public:
  virtual ~DXDashboardNavigationViewModelFactory();
  // One path for the factory, although it makes two kinds of view model.
  virtual std::string htmlResourcePath() const = 0;
  virtual std::unique_ptr<DXDashboardNavigationViewModel> newNavigationViewModel() = 0;
  virtual std::unique_ptr<DXDashboardNavigationBarViewModel> newNavigationBarViewModel() = 0;
};

class DX_EXPORT DXDashboardPreviewViewModel {
 public:
  virtual ~DXDashboardPreviewViewModel();
  virtual std::function<void()> backCallback() const = 0;
  virtual void setBackCallback(std::function<void()> backCallback) = 0;
  virtual std::shared_ptr<DXWebViewDataSource> webViewDataSource() const = 0;
};

class DX_EXPORT DXDashboardPreviewViewModelFactory {
 public:
  virtual ~DXDashboardPreviewViewModelFactory();
  virtual std::string htmlResourcePath() const = 0;
  virtual std::unique_ptr<DXDashboardPreviewViewModel> newPreviewViewModel() = 0;
};

// What a host view needs to show a page: an identifier to find it by and a source for its web
// view. Anything more belongs to the derived types.
class DX_EXPORT DXDashboardPageViewModel {
 public:
  virtual ~DXDashboardPageViewModel();
  virtual std::string identifier() const = 0;
  virtual std::shared_ptr<DXWebViewDataSource> webViewDataSource() const = 0;
};

// Adds no operations. The separate type still lets the factory and a cast tell this page from the
// others, and it shows that this page has no back callback.
class DX_EXPORT DXDashboardConnectionsPageViewModel : public DXDashboardPageViewModel {
 public:
  ~DXDashboardConnectionsPageViewModel() override;
};

class DX_EXPORT DXDashboardDevicesPageViewModel : public DXDashboardPageViewModel {
 public:
  ~DXDashboardDevicesPageViewModel() override;
  virtual std::function<void()> backCallback() const = 0;
  virtual void setBackCallback(std::function<void()> backCallback) = 0;
};

// Has the same back callback as the devices page, but the two share only DXDashboardPageViewModel,
// so code that installs the callback must handle each type separately.
class DX_EXPORT DXDashboardGeneralInfoPageViewModel : public DXDashboardPageViewModel {
 public:
  ~DXDashboardGeneralInfoPageViewModel() override;
  virtual std::function<void()> backCallback() const = 0;
  virtual void setBackCallback(std::function<void()> backCallback) = 0;
};

// Each operation returns the concrete page type, so callbacks can be set before the pointer is
// converted to the base type. Deleting it through the base then still works, because the base
// destructor is virtual.
class DX_EXPORT DXDashboardPageViewModelFactory {
 public:
  virtual ~DXDashboardPageViewModelFactory();
  virtual std::string htmlResourcePath() const = 0;
  virtual std::unique_ptr<DXDashboardConnectionsPageViewModel> newConnectionsPageViewModel() = 0;
  virtual std::unique_ptr<DXDashboardDevicesPageViewModel> newDevicesPageViewModel() = 0;
  virtual std::unique_ptr<DXDashboardGeneralInfoPageViewModel> newGeneralInfoPageViewModel() = 0;
};
