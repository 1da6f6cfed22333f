/*
 * Declares the contracts between a session window's views and the objects that supply their data.
 * Data flows to a view through const getters, user actions flow back through void calls, and later
 * events reach the view through a delegate or a stored callback. Most view models are paired with
 * an abstract factory, so a view can obtain one without knowing the concrete class. The remote
 * screen interface ties many of these together, since it hands out factories for what is shown
 * around one screen. Interfaces with a start call keep it apart from creation, which leaves room
 * to attach a delegate first.
 */
#pragma once

// The side panels, waiting room, remote screens and pasteboard downloads of a session window.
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
#include "platform/ui/ViewController.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXConnectorViewModels.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXToolbarViewModels.h"

// Declared ahead because the interfaces refer to each other in both directions: the remote screen
// returns the screen list, and the list's delegate receives remote screens. An incomplete type is
// enough for the smart pointers in these signatures, but code that destroys a returned unique_ptr
// needs the full class.
class DXRCSessionInfoViewModel;
class DXRCSessionInfoViewModelFactory;
class DXRCSessionInfoDelegate;
class DXRCSessionInfoParticipantViewModel;
class DXRCSessionInfoParticipantDelegate;
class DXRCSessionInfoViewControllerFactory;
class DXRCSessionInfoTabViewControllerFactory;
class DXRCSessionInfoViewDelegate;
class DXRCAVPanelViewModel;
class DXRCAVPanelViewModelFactory;
class DXRCAVPanelParticipantViewModel;
class DXRCAVPanelParticipantLocalViewModel;
class DXRCAVPanelParticipantLocalViewModelFactory;
class DXRCAVPanelParticipantRemoteViewModel;
class DXRCAVPanelParticipantRemoteViewModelFactory;
class DXRCAVStateViewModel;
class DXRCAVStateViewModelFactory;
class DXRCChatPanelViewModel;
class DXRCChatPanelViewModelDelegate;
class DXRCChatPanelViewModelFactory;
class DXRCWhiteboardPanelViewModel;
class DXRCWhiteboardPanelDelegate;
class DXRCWhiteboardPanelViewModelFactory;
class DXRCSidebarConfigurationViewModel;
class DXRCSidebarConfigurationViewModelFactory;
class DXRCSidebarPanelViewModelFactory;
class DXRemoteControlSessionWaitingRoomViewModel;
class DXInstantSupportWaitingRoomViewModel;
class DXInstantSupportWaitingRoomDelegate;
class DXInstantSupportWaitingRoomViewModelFactory;
class DXInstantSupportPromptViewModel;
class DXRemoteControlSessionRemoteScreenViewModel;
class DXRemoteControlRemoteScreenListViewModel;
class DXRemoteControlRemoteScreenListDelegate;
class DXRemoteControlRemoteScreenListViewModelFactory;
class DXRemoteControlTitleViewModelFactory;
class DXPasteboardDownloadViewModel;
class DXPasteboardDownloadViewModelFactory;
class DXPasteboardDownloadItemViewModel;

class DX_EXPORT DXRCSessionInfoViewModel {
 public:
  virtual ~DXRCSessionInfoViewModel();
  // The result may have expired, so lock it and test for null before each use.
  virtual std::weak_ptr<DXRCSessionInfoDelegate> delegate() const = 0;
  // Something else must hold a shared_ptr to the delegate; one created only for this call would
  // expire as soon as the call ends.
  virtual void setDelegate(std::weak_ptr<DXRCSessionInfoDelegate> delegate) = 0;
  // The vector is returned by value while its elements are shared, so changing the returned vector
  // leaves the model's list alone, but acting on an element affects the shared participant.
  virtual std::vector<std::shared_ptr<DXRCSessionInfoParticipantViewModel>> participants()
      const = 0;
};

class DX_EXPORT DXRCSessionInfoViewModelFactory {
 public:
  virtual ~DXRCSessionInfoViewModelFactory();
  virtual std::unique_ptr<DXRCSessionInfoViewModel> newRCSessionInfoViewModel() = 0;
};

// Declares no callbacks, so a view model cannot announce a changed participant list through this
// type.
class DX_EXPORT DXRCSessionInfoDelegate {
 public:
  virtual ~DXRCSessionInfoDelegate();
};

// Extends the account picture interface, so one object serves both the picture and the rest of the
// participant's entry.
class DX_EXPORT DXRCSessionInfoParticipantViewModel : public DXOneAccountPictureImageViewModel {
 public:
  ~DXRCSessionInfoParticipantViewModel() override;
  virtual std::weak_ptr<DXRCSessionInfoParticipantDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXRCSessionInfoParticipantDelegate> delegate) = 0;
  virtual DXRCSessionInfoParticipantType type() const = 0;
  // True means hidden, the reverse of a visibility flag; negate it when binding to one.
  virtual bool switchSidesHidden() const = 0;
  // The completion receives a raw value of DXRCSessionInfoParticipantSwitchSidesResult.
  virtual void switchSides(DXCompletion completion) = 0;
};

// The two calls form a pair around one message, and neither takes an argument, so the receiver
// needs to know from its own context which participant is concerned.
class DX_EXPORT DXRCSessionInfoParticipantDelegate {
 public:
  virtual ~DXRCSessionInfoParticipantDelegate();
  virtual void showRequiresPermissionToChangeDirectionMessage() = 0;
  virtual void hideRequiresPermissionToChangeDirectionMessage() = 0;
};

// The view controller also implements DXRCSessionInfoViewDelegate.
class DX_EXPORT DXRCSessionInfoViewControllerFactory {
 public:
  virtual ~DXRCSessionInfoViewControllerFactory();
  virtual std::unique_ptr<platform::ui::ViewController> newViewController() = 0;
};

// Unlike the plain view controller factory, this one exposes an identifier, which lets tabs be
// told apart before any view controller is built.
class DX_EXPORT DXRCSessionInfoTabViewControllerFactory {
 public:
  virtual ~DXRCSessionInfoTabViewControllerFactory();
  virtual std::string identifier() const = 0;
  virtual std::unique_ptr<platform::ui::ViewController> newViewController() = 0;
};

class DX_EXPORT DXRCSessionInfoViewDelegate {
 public:
  virtual ~DXRCSessionInfoViewDelegate();
  // Returns nothing, so the caller does not learn whether the identifier matched a tab.
  virtual void selectTab(const std::string& identifier) = 0;
};

// Splits the participants by type: a single local one, whose interface has buttons, and a list of
// remote ones, whose interface has only an indicator and view notifications.
class DX_EXPORT DXRCAVPanelViewModel {
 public:
  virtual ~DXRCAVPanelViewModel();
  virtual std::shared_ptr<DXRCAVPanelParticipantLocalViewModel> localParticipant() const = 0;
  virtual std::vector<std::shared_ptr<DXRCAVPanelParticipantRemoteViewModel>> remoteParticipants()
      const = 0;
};

class DX_EXPORT DXRCAVPanelViewModelFactory {
 public:
  virtual ~DXRCAVPanelViewModelFactory();
  virtual std::unique_ptr<DXRCAVPanelViewModel> newRCAVPanelViewModel() = 0;
};

// Holds what local and remote participants share, so code that only needs the picture and the
// video visibility can treat both alike.
class DX_EXPORT DXRCAVPanelParticipantViewModel : public DXOneAccountPictureImageViewModel {
 public:
  ~DXRCAVPanelParticipantViewModel() override;
  virtual bool videoHidden() const = 0;
};

// The microphone, speaker and camera each have three separate values: hidden, enabled and state. A
// button can therefore be visible yet disabled, and a view has to read all three to draw it.
class DX_EXPORT DXRCAVPanelParticipantLocalViewModel : public DXRCAVPanelParticipantViewModel {
 public:
  ~DXRCAVPanelParticipantLocalViewModel() override;
  virtual bool microphoneButtonHidden() const = 0;
  virtual bool microphoneButtonEnabled() const = 0;
  // A plain integer rather than an enum, so the compiler cannot check that a view handles each
  // value; the same holds for the speaker and camera states.
  virtual std::int64_t microphoneButtonState() const = 0;
  virtual bool speakerButtonHidden() const = 0;
  virtual bool speakerButtonEnabled() const = 0;
  virtual std::int64_t speakerButtonState() const = 0;
  virtual bool cameraButtonHidden() const = 0;
  virtual bool cameraButtonEnabled() const = 0;
  virtual std::int64_t cameraButtonState() const = 0;
  virtual std::shared_ptr<DXLocalVideoViewModel> localVideoViewModel() const = 0;
  virtual std::shared_ptr<DXLocalVoIPViewModel> localVoIPViewModel() const = 0;
};

class DX_EXPORT DXRCAVPanelParticipantLocalViewModelFactory {
 public:
  virtual ~DXRCAVPanelParticipantLocalViewModelFactory();
  virtual std::unique_ptr<DXRCAVPanelParticipantLocalViewModel>
  newRCAVPanelParticipantLocalViewModel() = 0;
};

// Information runs both ways here: the view reads the indicator and the image buffer, and reports
// its own visibility and size back through the three void calls.
class DX_EXPORT DXRCAVPanelParticipantRemoteViewModel : public DXRCAVPanelParticipantViewModel {
 public:
  ~DXRCAVPanelParticipantRemoteViewModel() override;
  // There is no matching enabled flag as there is for the local button, because a remote
  // microphone is only displayed here and not operated.
  virtual bool microphoneIndicatorHidden() const = 0;
  virtual std::int64_t microphoneIndicatorState() const = 0;
  virtual std::shared_ptr<DXImageBufferViewModel> imageBufferViewModel() const = 0;
  virtual void videoViewDidHide() = 0;
  virtual void videoViewDidUnhide() = 0;
  // The size arrives by reference, so an implementation that needs it after the call has to copy
  // it.
  virtual void videoViewSizeChanged(const platform::foundation::Size& size) = 0;
};

class DX_EXPORT DXRCAVPanelParticipantRemoteViewModelFactory {
 public:
  virtual ~DXRCAVPanelParticipantRemoteViewModelFactory();
  virtual std::unique_ptr<DXRCAVPanelParticipantRemoteViewModel>
  newRCAVPanelParticipantRemoteViewModel() = 0;
};

// Four independent answers; the interface does not define isAudioVideoActive as a combination of
// the microphone and camera flags, so callers should read it directly instead of computing it.
class DX_EXPORT DXRCAVStateViewModel {
 public:
  virtual ~DXRCAVStateViewModel();
  virtual bool isMicrophoneActive() const = 0;
  virtual bool isCameraActive() const = 0;
  virtual bool isAudioVideoActive() const = 0;
  virtual bool showPanelInCollapsedToolbar() const = 0;
};

class DX_EXPORT DXRCAVStateViewModelFactory {
 public:
  virtual ~DXRCAVStateViewModelFactory();
  virtual std::unique_ptr<DXRCAVStateViewModel> newRCAVStateViewModel() = 0;
};

// Outgoing text goes through sendMessage, incoming messages arrive one at a time at the delegate,
// and chatMessages gives the list as a whole, which suits a view that attaches after messages
// already exist.
class DX_EXPORT DXRCChatPanelViewModel {
 public:
  virtual ~DXRCChatPanelViewModel();
  virtual std::weak_ptr<DXRCChatPanelViewModelDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXRCChatPanelViewModelDelegate> delegate) = 0;
  virtual std::vector<std::shared_ptr<DXOneInSessionChatMessageViewModel>> chatMessages() const = 0;
  // Gives no result, so a caller cannot tell from the return whether the message was delivered.
  virtual void sendMessage(const std::string& message) = 0;
};

class DX_EXPORT DXRCChatPanelViewModelDelegate {
 public:
  virtual ~DXRCChatPanelViewModelDelegate();
  // The message comes as a shared_ptr by value, so the receiver can keep it beyond the call.
  virtual void didReceiveNewMessageWithViewModel(
      std::shared_ptr<DXOneInSessionChatMessageViewModel> viewModel) = 0;
};

class DX_EXPORT DXRCChatPanelViewModelFactory {
 public:
  virtual ~DXRCChatPanelViewModelFactory();
  virtual std::unique_ptr<DXRCChatPanelViewModel> newChatViewModel() = 0;
};

class DX_EXPORT DXRCWhiteboardPanelViewModel {
 public:
  virtual ~DXRCWhiteboardPanelViewModel();
  virtual std::weak_ptr<DXRCWhiteboardPanelDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXRCWhiteboardPanelDelegate> delegate) = 0;
  virtual std::int64_t showDrawingState() const = 0;
  virtual bool showDrawingEnabled() const = 0;
  // Takes no target value: a caller that wants one particular state has to look at
  // showDrawingState first, since a second call asks for another switch.
  virtual void toggleShowDrawing() = 0;
};

// Has no callbacks to implement, so a change of the drawing state is not reported through this
// type.
class DX_EXPORT DXRCWhiteboardPanelDelegate {
 public:
  virtual ~DXRCWhiteboardPanelDelegate();
};

class DX_EXPORT DXRCWhiteboardPanelViewModelFactory {
 public:
  virtual ~DXRCWhiteboardPanelViewModelFactory();
  virtual std::unique_ptr<DXRCWhiteboardPanelViewModel> newRCWhiteboardPanelViewModel() = 0;
};

class DX_EXPORT DXRCSidebarConfigurationViewModel {
 public:
  virtual ~DXRCSidebarConfigurationViewModel();
  // The interface does not derive this from the three flags below; an implementation has to keep
  // the four answers consistent itself.
  virtual bool hasAvailableFeatures() const = 0;
  virtual bool chatAvailable() const = 0;
  virtual bool audioAndVideoCallAvailable() const = 0;
  virtual bool whiteboardAvailable() const = 0;
};

class DX_EXPORT DXRCSidebarConfigurationViewModelFactory {
 public:
  virtual ~DXRCSidebarConfigurationViewModelFactory();
  virtual std::unique_ptr<DXRCSidebarConfigurationViewModel> newSidebarConfigurationViewModel() = 0;
};

// Hands out factories rather than view models, so a panel's view model can be created later, when
// the panel is needed. The results are shared_ptr, so several holders may keep the same factory.
class DX_EXPORT DXRCSidebarPanelViewModelFactory {
 public:
  virtual ~DXRCSidebarPanelViewModelFactory();
  virtual std::shared_ptr<DXRCAVPanelViewModelFactory> createAVViewModelFactory() = 0;
  virtual std::shared_ptr<DXRCChatPanelViewModelFactory> createChatViewModelFactory() = 0;
  virtual std::shared_ptr<DXRCWhiteboardPanelViewModelFactory>
  createWhiteboardViewModelFactory() = 0;
};

// Also the base of the remote screen interface, so a remote screen can be used wherever waiting
// room content is accepted.
class DX_EXPORT DXRemoteControlSessionWaitingRoomViewModel : public DXClientWindowContentViewModel {
 public:
  ~DXRemoteControlSessionWaitingRoomViewModel() override;
  virtual std::shared_ptr<DXRemoteControlWaitingRoomViewModelFactory> waitingRoomViewModelFactory()
      const = 0;
};

// Creation and start are separate steps, which allows the delegate and both window callbacks to be
// set before any connection work is requested.
class DX_EXPORT DXInstantSupportWaitingRoomViewModel {
 public:
  virtual ~DXInstantSupportWaitingRoomViewModel();
  virtual std::weak_ptr<DXInstantSupportWaitingRoomDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXInstantSupportWaitingRoomDelegate> delegate) = 0;
  virtual std::string message() const = 0;
  virtual bool isPreAuthorized() const = 0;
  // An empty std::function throws std::bad_function_call when invoked, so test the returned value
  // before calling it.
  virtual std::function<void()> showWindowCallback() const = 0;
  virtual void setShowWindowCallback(std::function<void()> showWindowCallback) = 0;
  virtual std::function<void()> closeWindowCallback() const = 0;
  // A callback that captures a shared_ptr to this same view model would keep it alive through its
  // own stored copy; capture a weak_ptr instead.
  virtual void setCloseWindowCallback(std::function<void()> closeWindowCallback) = 0;
  virtual void start() = 0;
  virtual void abortOutgoingConnection() = 0;
};

// Receives the prompt as an object that carries the supporter's details and also takes the answer,
// so no separate reply path to the waiting room is needed.
class DX_EXPORT DXInstantSupportWaitingRoomDelegate {
 public:
  virtual ~DXInstantSupportWaitingRoomDelegate();
  virtual void showPromptWithPromptViewModel(
      std::shared_ptr<DXInstantSupportPromptViewModel> promptViewModel) = 0;
};

class DX_EXPORT DXInstantSupportWaitingRoomViewModelFactory {
 public:
  virtual ~DXInstantSupportWaitingRoomViewModelFactory();
  virtual std::unique_ptr<DXInstantSupportWaitingRoomViewModel>
  newInstantSupportWaitingRoomViewModelWithDefaultMessage(const std::string& defaultMessage) = 0;
};

// The getters describe the supporter, accept and decline carry the user's answer, and the two on…
// calls report what the view has done or shown.
class DX_EXPORT DXInstantSupportPromptViewModel {
 public:
  virtual ~DXInstantSupportPromptViewModel();
  virtual bool isTrustedSupporter() const = 0;
  virtual DXAccountID supporterAccountID() const = 0;
  virtual std::string supporterAccountPictureURL() const = 0;
  virtual std::string supporterCountryCode() const = 0;
  virtual std::string supporterEmailDomain() const = 0;
  virtual DXInstantSupportPromptType promptType() const = 0;
  virtual std::string supporterName() const = 0;
  // The flag travels with the acceptance itself, so the view has to know whether the user
  // confirmed the data before it makes this call.
  virtual void acceptWithUserHasConfirmedData(bool userHasConfirmedData) = 0;
  virtual void decline() = 0;
  virtual void onConfirmSupporterInformationInitiated() = 0;
  virtual void onSupporterInformationShownWithIsMandatory(bool isMandatory) = 0;
};

// Inherits the waiting room factory and adds one accessor for each part of the screen's
// surroundings, mostly factories, so those parts are not created by merely asking for them.
class DX_EXPORT DXRemoteControlSessionRemoteScreenViewModel
    : public DXRemoteControlSessionWaitingRoomViewModel {
 public:
  ~DXRemoteControlSessionRemoteScreenViewModel() override;
  virtual std::string remoteScreenIdentifier() const = 0;
  virtual std::shared_ptr<DXRemoteScreenKeyboardViewModelFactory> keyboardViewModelFactory()
      const = 0;
  virtual std::shared_ptr<DXRemoteScreenMouseViewModelFactory> mouseViewModelFactory() const = 0;
  // Returns the list itself and not a factory. If the list also holds its screens by shared_ptr,
  // storing it strongly here makes a cycle in which neither is freed.
  virtual std::shared_ptr<DXRemoteControlRemoteScreenListViewModel>
  remoteControlRemoteScreenListViewModel() const = 0;
  virtual std::shared_ptr<DXRemoteCursorViewModelFactory> remoteCursorViewModelFactory() const = 0;
  virtual std::shared_ptr<DXRemotePrintingClientViewModelFactory>
  remotePrintingClientViewModelFactory() const = 0;
  virtual std::shared_ptr<DXRemoteScreenViewModelFactory> remoteScreenViewModelFactory() const = 0;
  virtual std::shared_ptr<DXRemoteScreenSessionMessageViewModelFactory>
  sessionMessageViewModelFactory() const = 0;
  virtual std::shared_ptr<DXSessionRecordingViewModelFactory> sessionRecordingViewModelFactory()
      const = 0;
  virtual std::shared_ptr<DXRemoteControlTitleViewModelFactory> titleViewModelFactory() const = 0;
  virtual std::shared_ptr<DXRemoteControlToolbarViewModelCompositionFactory>
  toolbarViewModelFactory() const = 0;
};

class DX_EXPORT DXRemoteControlRemoteScreenListViewModel {
 public:
  virtual ~DXRemoteControlRemoteScreenListViewModel();
  virtual std::weak_ptr<DXRemoteControlRemoteScreenListDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXRemoteControlRemoteScreenListDelegate> delegate) = 0;
  // Only the number can be queried. The screens themselves come through the delegate, so one
  // attached after start cannot fetch earlier screens from this interface.
  virtual std::uint64_t remoteScreenCount() const = 0;
  virtual void closeRemoteScreenWithId(const std::string& remoteScreenId) = 0;
  virtual void start() = 0;
};

// An addition brings the whole view model but a removal brings only an id, so the receiver needs
// its own lookup from id to screen, which it can fill from remoteScreenIdentifier.
class DX_EXPORT DXRemoteControlRemoteScreenListDelegate {
 public:
  virtual ~DXRemoteControlRemoteScreenListDelegate();
  virtual void addedRemoteScreenWithViewModel(
      std::shared_ptr<DXRemoteControlSessionRemoteScreenViewModel> viewModel) = 0;
  virtual void removedRemoteScreenWithRemoteScreenId(const std::string& remoteScreenId) = 0;
  // Carries no ids, so the receiver clears whatever it has recorded from earlier additions.
  virtual void removeAllRemoteScreens() = 0;
};

class DX_EXPORT DXRemoteControlRemoteScreenListViewModelFactory {
 public:
  virtual ~DXRemoteControlRemoteScreenListViewModelFactory();
  virtual std::unique_ptr<DXRemoteControlRemoteScreenListViewModel>
  newRemoteControlRemoteScreenListViewModel() = 0;
};

// The title depends on both the monitor section and the screen list, so the caller must already
// have the two objects when it asks for one.
class DX_EXPORT DXRemoteControlTitleViewModelFactory {
 public:
  virtual ~DXRemoteControlTitleViewModelFactory();
  virtual std::unique_ptr<DXSessionTitleViewModel>
  newRemoteControlTitleViewModelWithRemoteMonitorViewModel(
      std::shared_ptr<DXToolbarRemoteMonitorViewModel> remoteMonitorViewModel,
      std::shared_ptr<DXRemoteControlRemoteScreenListViewModel> rcRemoteScreenListViewModel) = 0;
};

class DX_EXPORT DXPasteboardDownloadViewModel {
 public:
  virtual ~DXPasteboardDownloadViewModel();
  virtual std::vector<std::shared_ptr<DXPasteboardDownloadItemViewModel>> downloadItems() const = 0;
};

class DX_EXPORT DXPasteboardDownloadViewModelFactory {
 public:
  virtual ~DXPasteboardDownloadViewModelFactory();
  virtual std::unique_ptr<DXPasteboardDownloadViewModel> newPasteboardDownloadViewModel() = 0;
};

class DX_EXPORT DXPasteboardDownloadItemViewModel {
 public:
  virtual ~DXPasteboardDownloadItemViewModel();
  virtual std::string fileName() const = 0;
  virtual std::string pathExtension() const = 0;
  virtual std::string targetDirectory() const = 0;
  virtual std::int64_t numberOfFiles() const = 0;
  virtual std::uint64_t totalFileSize() const = 0;
  // Progress is this value over totalFileSize. Both are unsigned integers, so convert before
  // dividing: 50 of 200 bytes gives 0 in integer arithmetic but 0.25 as a double. Test for a total
  // of zero first.
  virtual std::uint64_t totalBytesDownloaded() const = 0;
  virtual double startTime() const = 0;
  virtual void removeObservers() = 0;
  virtual void stop() = 0;
};
