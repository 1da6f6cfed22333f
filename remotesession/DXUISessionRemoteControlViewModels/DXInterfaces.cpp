// Out-of-line destructors anchor each interface's vtable and type information in the framework,
// so hosts and views agree on one identity of every interface.

#include "remotesession/DXUISessionRemoteControlViewModels/DXConnectorViewModels.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXSessionPanelViewModels.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXToolbarViewModels.h"

// Defaulting outside the class makes the destructor user-provided and non-inline, so its one body
// is compiled here while it still just destroys members and bases. Writing `= default` inside the
// class instead would make it inline and give up the anchor. An interface added to the headers
// with a destructor that is merely declared needs its own line here.
DXToolbarViewModelComposition::~DXToolbarViewModelComposition() = default;
DXSessionRecordingActionsViewModel::~DXSessionRecordingActionsViewModel() = default;
DXToolbarCommunicationViewModel::~DXToolbarCommunicationViewModel() = default;
DXToolbarLeaveStickyNoteViewModel::~DXToolbarLeaveStickyNoteViewModel() = default;
DXToolbarQualityViewModel::~DXToolbarQualityViewModel() = default;
// Under the Itanium C++ ABI, used on macOS and Linux, the vtable and type information are emitted
// where the class's first virtual function that is neither pure nor inline is defined. The
// destructor anchors them as long as it is that function; another such function declared ahead of
// it would move the anchor to the file defining that one.
DXToolbarRemoteInteractionViewModel::~DXToolbarRemoteInteractionViewModel() = default;
DXToolbarRemoteMonitorViewModel::~DXToolbarRemoteMonitorViewModel() = default;
DXToolbarScreenResolutionViewModel::~DXToolbarScreenResolutionViewModel() = default;
DXToolbarRemotePrintingViewModel::~DXToolbarRemotePrintingViewModel() = default;
DXToolbarRemoteUpdateViewModel::~DXToolbarRemoteUpdateViewModel() = default;
DXToolbarSessionInteractionViewModel::~DXToolbarSessionInteractionViewModel() = default;
// Delegate interfaces need their own lines as much as view models do, since a destructor
// definition serves one class and is not shared with related ones.
DXToolbarSessionInteractionDelegate::~DXToolbarSessionInteractionDelegate() = default;
DXToolbarSessionSummaryViewModel::~DXToolbarSessionSummaryViewModel() = default;
DXToolbarWidgetActivationViewModel::~DXToolbarWidgetActivationViewModel() = default;
DXToolbarWinUIControlEventsViewModel::~DXToolbarWinUIControlEventsViewModel() = default;
DXToolbarQuickStepsViewModel::~DXToolbarQuickStepsViewModel() = default;
// DXQuickStepsMenuItemViewModelImpl derives from this interface, and its destructor ends by
// calling this body, so removing the line breaks linking even if nobody deletes through the
// interface. Bases are destroyed in reverse order of declaration: the KeyValueObservable part goes
// first, then this one.
DXQuickStepsMenuItemViewModel::~DXQuickStepsMenuItemViewModel() = default;
DXToolbarRemoteScriptingViewModel::~DXToolbarRemoteScriptingViewModel() = default;
DXRemoteScriptingMenuItemViewModel::~DXRemoteScriptingMenuItemViewModel() = default;
// The order of these definitions has no effect at run time, so lines can be regrouped freely. What
// counts is that a class has exactly one definition in the program: a second one breaks the
// one-definition rule.
DXDashboardViewModelComposition::~DXDashboardViewModelComposition() = default;
DXDashboardViewModelCompositionFactory::~DXDashboardViewModelCompositionFactory() = default;
DXDashboardViewModel::~DXDashboardViewModel() = default;
DXDashboardViewModelFactory::~DXDashboardViewModelFactory() = default;
DXDashboardNavigationViewModel::~DXDashboardNavigationViewModel() = default;
DXDashboardNavigationBarViewModel::~DXDashboardNavigationBarViewModel() = default;
DXDashboardNavigationViewModelFactory::~DXDashboardNavigationViewModelFactory() = default;
DXDashboardPreviewViewModel::~DXDashboardPreviewViewModel() = default;
DXDashboardPreviewViewModelFactory::~DXDashboardPreviewViewModelFactory() = default;
// Where one interface derives from another, destruction runs from the most derived body down to
// the base, and each body in that chain has to exist. The compiler inserts these calls, so a
// definition can be needed without any visible use.
DXDashboardPageViewModel::~DXDashboardPageViewModel() = default;
DXDashboardConnectionsPageViewModel::~DXDashboardConnectionsPageViewModel() = default;
DXDashboardDevicesPageViewModel::~DXDashboardDevicesPageViewModel() = default;
DXDashboardGeneralInfoPageViewModel::~DXDashboardGeneralInfoPageViewModel() = default;
DXDashboardPageViewModelFactory::~DXDashboardPageViewModelFactory() = default;
DXRCSessionInfoViewModel::~DXRCSessionInfoViewModel() = default;
DXRCSessionInfoViewModelFactory::~DXRCSessionInfoViewModelFactory() = default;
DXRCSessionInfoDelegate::~DXRCSessionInfoDelegate() = default;
DXRCSessionInfoParticipantViewModel::~DXRCSessionInfoParticipantViewModel() = default;
DXRCSessionInfoParticipantDelegate::~DXRCSessionInfoParticipantDelegate() = default;
// A destructor can be defined only for a complete class, so the headers included above must supply
// the full class definition; a forward declaration is not enough.
DXRCSessionInfoViewControllerFactory::~DXRCSessionInfoViewControllerFactory() = default;
DXRCSessionInfoTabViewControllerFactory::~DXRCSessionInfoTabViewControllerFactory() = default;
// Keep virtual calls out of these bodies. By the time an interface destructor runs, the
// implementing part of the object is already gone, so a call would not reach the implementation,
// and a virtual call to a pure function is undefined behaviour.
DXRCSessionInfoViewDelegate::~DXRCSessionInfoViewDelegate() = default;
DXRCAVPanelViewModel::~DXRCAVPanelViewModel() = default;
DXRCAVPanelViewModelFactory::~DXRCAVPanelViewModelFactory() = default;
DXRCAVPanelParticipantViewModel::~DXRCAVPanelParticipantViewModel() = default;
DXRCAVPanelParticipantLocalViewModel::~DXRCAVPanelParticipantLocalViewModel() = default;
DXRCAVPanelParticipantLocalViewModelFactory::~DXRCAVPanelParticipantLocalViewModelFactory() =
    default;
DXRCAVPanelParticipantRemoteViewModel::~DXRCAVPanelParticipantRemoteViewModel() = default;
DXRCAVPanelParticipantRemoteViewModelFactory::~DXRCAVPanelParticipantRemoteViewModelFactory() =
    default;
DXRCAVStateViewModel::~DXRCAVStateViewModel() = default;
DXRCAVStateViewModelFactory::~DXRCAVStateViewModelFactory() = default;
// Type information is what dynamic_cast and typeid compare. Separate copies in several binaries
// can make the same interface look like two different types, which a single emission point avoids.
DXRCChatPanelViewModel::~DXRCChatPanelViewModel() = default;
DXRCChatPanelViewModelDelegate::~DXRCChatPanelViewModelDelegate() = default;
DXRCChatPanelViewModelFactory::~DXRCChatPanelViewModelFactory() = default;
DXRCWhiteboardPanelViewModel::~DXRCWhiteboardPanelViewModel() = default;
DXRCWhiteboardPanelDelegate::~DXRCWhiteboardPanelDelegate() = default;
DXRCWhiteboardPanelViewModelFactory::~DXRCWhiteboardPanelViewModelFactory() = default;
DXRCSidebarConfigurationViewModel::~DXRCSidebarConfigurationViewModel() = default;
DXRCSidebarConfigurationViewModelFactory::~DXRCSidebarConfigurationViewModelFactory() = default;
DXRCSidebarPanelViewModelFactory::~DXRCSidebarPanelViewModelFactory() = default;
// Declaring a destructor, even a defaulted one, stops the compiler from generating move operations
// for the class. A move then falls back to copying where copying is available.
DXRemoteControlSessionWaitingRoomViewModel::~DXRemoteControlSessionWaitingRoomViewModel() = default;
DXInstantSupportWaitingRoomViewModel::~DXInstantSupportWaitingRoomViewModel() = default;
DXInstantSupportWaitingRoomDelegate::~DXInstantSupportWaitingRoomDelegate() = default;
DXInstantSupportWaitingRoomViewModelFactory::~DXInstantSupportWaitingRoomViewModelFactory() =
    default;
DXInstantSupportPromptViewModel::~DXInstantSupportPromptViewModel() = default;
DXRemoteControlSessionRemoteScreenViewModel::~DXRemoteControlSessionRemoteScreenViewModel() =
    default;
DXRemoteControlRemoteScreenListViewModel::~DXRemoteControlRemoteScreenListViewModel() = default;
DXRemoteControlRemoteScreenListDelegate::~DXRemoteControlRemoteScreenListDelegate() = default;
// The line break after the scope operator is layout only. A rename has to change both the
// qualifier and the name after the tilde.
DXRemoteControlRemoteScreenListViewModelFactory::
    ~DXRemoteControlRemoteScreenListViewModelFactory() = default;
DXRemoteControlTitleViewModelFactory::~DXRemoteControlTitleViewModelFactory() = default;
DXPasteboardDownloadViewModel::~DXPasteboardDownloadViewModel() = default;
DXPasteboardDownloadViewModelFactory::~DXPasteboardDownloadViewModelFactory() = default;
DXPasteboardDownloadItemViewModel::~DXPasteboardDownloadItemViewModel() = default;
DXRemoteActionsConnectorViewModel::~DXRemoteActionsConnectorViewModel() = default;
DXRemoteActionsConnectorDelegate::~DXRemoteActionsConnectorDelegate() = default;
DXRemoteActionsConnectorViewModelFactory::~DXRemoteActionsConnectorViewModelFactory() = default;
// If an interface ever gains a member such as a std::unique_ptr to a forward-declared type, that
// type has to be complete at this point, because the code that destroys the member is generated
// here.
DXRemotePrintingServerConnectorViewModel::~DXRemotePrintingServerConnectorViewModel() = default;
DXRemotePrintingServerConnectorDelegate::~DXRemotePrintingServerConnectorDelegate() = default;
DXRemotePrintingServerConnectorViewModelFactory::
    ~DXRemotePrintingServerConnectorViewModelFactory() = default;
DXRemotePrintingClientConnectorViewModel::~DXRemotePrintingClientConnectorViewModel() = default;
DXRemotePrintingClientConnectorDelegate::~DXRemotePrintingClientConnectorDelegate() = default;
DXRemotePrintingClientConnectorViewModelFactory::
    ~DXRemotePrintingClientConnectorViewModelFactory() = default;
DXRemoteScriptingServerConnectorViewModel::~DXRemoteScriptingServerConnectorViewModel() = default;
DXRemoteScriptingServerConnectorDelegate::~DXRemoteScriptingServerConnectorDelegate() = default;
DXRemoteScriptingServerConnectorViewModelFactory::
    ~DXRemoteScriptingServerConnectorViewModelFactory() = default;
// A forgotten definition passes compilation of the header and its users and shows up at link time,
// often as an undefined vtable rather than an undefined destructor.
DXRCSessionInfoConnectorViewModel::~DXRCSessionInfoConnectorViewModel() = default;
DXRCSessionInfoConnectorDelegate::~DXRCSessionInfoConnectorDelegate() = default;
DXRCSessionInfoConnectorViewModelFactory::~DXRCSessionInfoConnectorViewModelFactory() = default;
DXRCSessionInfoConnectorParticipantViewModel::~DXRCSessionInfoConnectorParticipantViewModel() =
    default;
DXRemoteRebootClientConnectorViewModel::~DXRemoteRebootClientConnectorViewModel() = default;
DXRemoteRebootClientConnectorDelegate::~DXRemoteRebootClientConnectorDelegate() = default;
DXRemoteRebootClientConnectorViewModelFactory::~DXRemoteRebootClientConnectorViewModelFactory() =
    default;
DXChangeDirectionConnectorViewModel::~DXChangeDirectionConnectorViewModel() = default;
DXChangeDirectionConnectorDelegate::~DXChangeDirectionConnectorDelegate() = default;
DXChangeDirectionConnectorViewModelFactory::~DXChangeDirectionConnectorViewModelFactory() = default;
DXQuickStepsClientConnectorViewModel::~DXQuickStepsClientConnectorViewModel() = default;
DXQuickStepsClientConnectorDelegate::~DXQuickStepsClientConnectorDelegate() = default;
DXQuickStepsClientConnectorViewModelFactory::~DXQuickStepsClientConnectorViewModelFactory() =
    default;
// Even a destructor declared pure needs a body, since derived destructors call it. A pure one
// cannot serve as the vtable anchor, though.
DXRemoteUpdateServerConnectorViewModel::~DXRemoteUpdateServerConnectorViewModel() = default;
DXRemoteUpdateServerConnectorViewModelFactory::~DXRemoteUpdateServerConnectorViewModelFactory() =
    default;
DXRemotePrintingClientViewModel::~DXRemotePrintingClientViewModel() = default;
DXRemotePrintingClientViewModelFactory::~DXRemotePrintingClientViewModelFactory() = default;
// If a base or member had a deleted or inaccessible destructor, defaulting here would be a compile
// error at this line, not a silently deleted destructor.
DXRemotePrintingPrintActionViewModel::~DXRemotePrintingPrintActionViewModel() = default;
DXRemotePrintingPrintActionViewModelFactory::~DXRemotePrintingPrintActionViewModelFactory() =
    default;
