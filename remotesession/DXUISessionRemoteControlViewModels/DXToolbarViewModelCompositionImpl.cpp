/*
 * Stores the sections of a session toolbar and tells observers when one is replaced. The static
 * initialiser passes its arguments to the constructor, which runs each mandatory section through a
 * null check before keeping it. Later changes go through setters, nearly all generated by one
 * macro that applies the same check, so a mandatory section cannot become null after construction
 * either. Each setter stores first and notifies afterwards, so an observer that reads the property
 * back sees the new value.
 */
#include "remotesession/DXUISessionRemoteControlViewModels/DXToolbarViewModelCompositionImpl.h"

#include <stdexcept>
#include <utility>

namespace {

// Passes a section through unchanged or throws, which lets it sit directly inside a member
// initialiser or an assignment. The name is used only for the error text: a null quality section
// gives "DXToolbarViewModelCompositionImpl: the section qualityViewModel is required".
template <typename T>
std::shared_ptr<T> required(std::shared_ptr<T> section, const char* name) {
  if (!section) {
    // The explicit std::string makes the first + a string concatenation; two raw character
    // pointers could not be added.
    throw std::invalid_argument(std::string("DXToolbarViewModelCompositionImpl: the section ") +
                                name + " is required");
  }
  // A by-value parameter is moved out on return, so the check adds no extra reference to the
  // section.
  return section;
}

// An optional section: any value, none included.
template <typename T>
std::shared_ptr<T> optionalSection(std::shared_ptr<T> section, const char*) {
  // The unused second parameter keeps the signature equal to that of required, so the property
  // macro can call either one with the same arguments.
  return section;
}

}  // namespace

// Takes the sections in a different order from the one in which the class stores them, so match
// arguments by parameter and not by field position. An exception from the constructor passes
// straight through, and the caller then gets no object.
std::shared_ptr<DXToolbarViewModelCompositionImpl>
DXToolbarViewModelCompositionImpl::initWithCommunicationViewModel(
    std::shared_ptr<DXToolbarCommunicationViewModel> communicationViewModel,
    std::shared_ptr<DXToolbarQualityViewModel> qualityViewModel,
    std::shared_ptr<DXToolbarRemoteInteractionViewModel> remoteInteractionViewModel,
    std::shared_ptr<DXToolbarRemoteMonitorViewModel> remoteMonitorViewModel,
    std::shared_ptr<DXToolbarRemotePrintingViewModel> remotePrintingViewModel,
    std::shared_ptr<DXToolbarRemoteUpdateViewModel> remoteUpdateViewModel,
    std::shared_ptr<DXToolbarSessionInteractionViewModel> sessionInteractionViewModel,
    std::shared_ptr<DXToolbarSessionSummaryViewModel> sessionSummaryViewModel,
    std::shared_ptr<DXToolbarLeaveStickyNoteViewModel> leaveStickyNoteViewModel,
    std::shared_ptr<DXSessionRecordingActionsViewModel> sessionRecordingViewModel,
    std::shared_ptr<DXToolbarWinUIControlEventsViewModel> winUIControlEventsViewModel,
    std::shared_ptr<DXToolbarWidgetActivationViewModel> toolbarWidgetActivationViewModel,
    std::shared_ptr<DXSessionCommentViewModelFactory> sessionCommentViewModelFactory,
    std::shared_ptr<DXCustomQualityViewModelFactory> customQualityViewModelFactory,
    std::shared_ptr<DXConnectionInfoViewModelFactory> connectionInfoViewModelFactory,
    std::shared_ptr<DXToolbarQuickStepsViewModel> quickStepsViewModel,
    std::shared_ptr<DXToolbarRemoteScriptingViewModel> remoteScriptingViewModel,
    std::shared_ptr<DXDashboardViewModelComposition> dashboardViewModelComposition,
    std::shared_ptr<DXToolbarInvitationViewModelFactory> invitationViewModelFactory) {
  // make_shared calls the constructor from outside the class, which is why that constructor has to
  // be public. Each pointer is moved, so this step leaves the reference counts as they were.
  return std::make_shared<DXToolbarViewModelCompositionImpl>(
      std::move(communicationViewModel), std::move(qualityViewModel),
      std::move(remoteInteractionViewModel), std::move(remoteMonitorViewModel),
      std::move(remotePrintingViewModel), std::move(remoteUpdateViewModel),
      std::move(sessionInteractionViewModel), std::move(sessionSummaryViewModel),
      std::move(leaveStickyNoteViewModel), std::move(sessionRecordingViewModel),
      std::move(winUIControlEventsViewModel), std::move(toolbarWidgetActivationViewModel),
      std::move(sessionCommentViewModelFactory), std::move(customQualityViewModelFactory),
      std::move(connectionInfoViewModelFactory), std::move(quickStepsViewModel),
      std::move(remoteScriptingViewModel), std::move(dashboardViewModelComposition),
      std::move(invitationViewModelFactory));
}

// Members are initialised in the order of their declaration, not of the parameters, so with
// several null sections the exception names the first declared one. If communicationViewModel and
// connectionInfoViewModelFactory are both null, the message names connectionInfoViewModelFactory,
// although communicationViewModel is the first argument. The six optional sections are moved in
// without a check. When a check throws, the sections already stored are released and no object
// exists. The title and controlsEnabled are not listed and take their defaults from the class.
DXToolbarViewModelCompositionImpl::DXToolbarViewModelCompositionImpl(
    std::shared_ptr<DXToolbarCommunicationViewModel> communicationViewModel,
    std::shared_ptr<DXToolbarQualityViewModel> qualityViewModel,
    std::shared_ptr<DXToolbarRemoteInteractionViewModel> remoteInteractionViewModel,
    std::shared_ptr<DXToolbarRemoteMonitorViewModel> remoteMonitorViewModel,
    std::shared_ptr<DXToolbarRemotePrintingViewModel> remotePrintingViewModel,
    std::shared_ptr<DXToolbarRemoteUpdateViewModel> remoteUpdateViewModel,
    std::shared_ptr<DXToolbarSessionInteractionViewModel> sessionInteractionViewModel,
    std::shared_ptr<DXToolbarSessionSummaryViewModel> sessionSummaryViewModel,
    std::shared_ptr<DXToolbarLeaveStickyNoteViewModel> leaveStickyNoteViewModel,
    std::shared_ptr<DXSessionRecordingActionsViewModel> sessionRecordingViewModel,
    std::shared_ptr<DXToolbarWinUIControlEventsViewModel> winUIControlEventsViewModel,
    std::shared_ptr<DXToolbarWidgetActivationViewModel> toolbarWidgetActivationViewModel,
    std::shared_ptr<DXSessionCommentViewModelFactory> sessionCommentViewModelFactory,
    std::shared_ptr<DXCustomQualityViewModelFactory> customQualityViewModelFactory,
    std::shared_ptr<DXConnectionInfoViewModelFactory> connectionInfoViewModelFactory,
    std::shared_ptr<DXToolbarQuickStepsViewModel> quickStepsViewModel,
    std::shared_ptr<DXToolbarRemoteScriptingViewModel> remoteScriptingViewModel,
    std::shared_ptr<DXDashboardViewModelComposition> dashboardViewModelComposition,
    std::shared_ptr<DXToolbarInvitationViewModelFactory> invitationViewModelFactory)
    : connectionInfoViewModelFactory_(
          required(std::move(connectionInfoViewModelFactory), "connectionInfoViewModelFactory")),
      customQualityViewModelFactory_(
          required(std::move(customQualityViewModelFactory), "customQualityViewModelFactory")),
      sessionCommentViewModelFactory_(
          required(std::move(sessionCommentViewModelFactory), "sessionCommentViewModelFactory")),
      sessionRecordingViewModel_(
          required(std::move(sessionRecordingViewModel), "sessionRecordingViewModel")),
      communicationViewModel_(
          required(std::move(communicationViewModel), "communicationViewModel")),
      leaveStickyNoteViewModel_(std::move(leaveStickyNoteViewModel)),
      qualityViewModel_(required(std::move(qualityViewModel), "qualityViewModel")),
      remoteInteractionViewModel_(
          required(std::move(remoteInteractionViewModel), "remoteInteractionViewModel")),
      remoteMonitorViewModel_(
          required(std::move(remoteMonitorViewModel), "remoteMonitorViewModel")),
      remotePrintingViewModel_(std::move(remotePrintingViewModel)),
      remoteUpdateViewModel_(required(std::move(remoteUpdateViewModel), "remoteUpdateViewModel")),
      sessionInteractionViewModel_(
          required(std::move(sessionInteractionViewModel), "sessionInteractionViewModel")),
      sessionSummaryViewModel_(
          required(std::move(sessionSummaryViewModel), "sessionSummaryViewModel")),
      toolbarWidgetActivationViewModel_(required(std::move(toolbarWidgetActivationViewModel),
                                                 "toolbarWidgetActivationViewModel")),
      winUIControlEventsViewModel_(
          required(std::move(winUIControlEventsViewModel), "winUIControlEventsViewModel")),
      dashboardViewModelComposition_(std::move(dashboardViewModelComposition)),
      quickStepsViewModel_(std::move(quickStepsViewModel)),
      remoteScriptingViewModel_(std::move(remoteScriptingViewModel)),
      invitationViewModelFactory_(std::move(invitationViewModelFactory)) {}

// Gives up this object's share of each section; a section that another holder still references
// lives on.
DXToolbarViewModelCompositionImpl::~DXToolbarViewModelCompositionImpl() = default;

std::string DXToolbarViewModelCompositionImpl::title() const { return title_; }
void DXToolbarViewModelCompositionImpl::setTitle(const std::string& title) {
  // Stored before the notification, so that an observer calling title() from its handler gets the
  // new text. There is no comparison with the old value: setting the same title twice notifies
  // twice.
  title_ = title;
  // The key is a plain string that observers have to match exactly, so renaming the property means
  // changing it here and wherever it is observed.
  didChangeValueForKey("title");
}

bool DXToolbarViewModelCompositionImpl::controlsEnabled() const { return controlsEnabled_; }
void DXToolbarViewModelCompositionImpl::setControlsEnabled(bool controlsEnabled) {
  // As with the title, the value is in place before observers run, and an unchanged value is
  // announced too.
  controlsEnabled_ = controlsEnabled;
  didChangeValueForKey("controlsEnabled");
}

// The sections as properties: each setter checks a required section as the constructor does and
// tells the observers of its key.
#define DX_PROPERTY(Type, name, Name, check)                                                \
  std::shared_ptr<Type> DXToolbarViewModelCompositionImpl::name() const { return name##_; } \
  void DXToolbarViewModelCompositionImpl::set##Name(std::shared_ptr<Type> value) {          \
    name##_ = check(std::move(value), #name);                                               \
    didChangeValueForKey(#name);                                                            \
  }

// Each use produces a getter and a setter. This one reads and writes
// connectionInfoViewModelFactory_, defines setConnectionInfoViewModelFactory, and uses
// "connectionInfoViewModelFactory" both as the observer key and in the error text. The capitalised
// name is a separate argument because the preprocessor cannot change case. The last argument picks
// the null rule and must agree with the constructor. With required, a null throws before the
// assignment, so the old section stays and nobody is notified; with optionalSection, a null
// replaces the old section and is announced like any other value.
DX_PROPERTY(DXConnectionInfoViewModelFactory, connectionInfoViewModelFactory,
            ConnectionInfoViewModelFactory, required)
DX_PROPERTY(DXCustomQualityViewModelFactory, customQualityViewModelFactory,
            CustomQualityViewModelFactory, required)
DX_PROPERTY(DXSessionCommentViewModelFactory, sessionCommentViewModelFactory,
            SessionCommentViewModelFactory, required)
DX_PROPERTY(DXSessionRecordingActionsViewModel, sessionRecordingViewModel,
            SessionRecordingViewModel, required)
DX_PROPERTY(DXToolbarCommunicationViewModel, communicationViewModel, CommunicationViewModel,
            required)
DX_PROPERTY(DXToolbarLeaveStickyNoteViewModel, leaveStickyNoteViewModel, LeaveStickyNoteViewModel,
            optionalSection)
DX_PROPERTY(DXToolbarQualityViewModel, qualityViewModel, QualityViewModel, required)
DX_PROPERTY(DXToolbarRemoteInteractionViewModel, remoteInteractionViewModel,
            RemoteInteractionViewModel, required)
DX_PROPERTY(DXToolbarRemoteMonitorViewModel, remoteMonitorViewModel, RemoteMonitorViewModel,
            required)
DX_PROPERTY(DXToolbarRemotePrintingViewModel, remotePrintingViewModel, RemotePrintingViewModel,
            optionalSection)
DX_PROPERTY(DXToolbarRemoteUpdateViewModel, remoteUpdateViewModel, RemoteUpdateViewModel, required)
DX_PROPERTY(DXToolbarSessionInteractionViewModel, sessionInteractionViewModel,
            SessionInteractionViewModel, required)
DX_PROPERTY(DXToolbarSessionSummaryViewModel, sessionSummaryViewModel, SessionSummaryViewModel,
            required)
DX_PROPERTY(DXToolbarWidgetActivationViewModel, toolbarWidgetActivationViewModel,
            ToolbarWidgetActivationViewModel, required)
DX_PROPERTY(DXToolbarWinUIControlEventsViewModel, winUIControlEventsViewModel,
            WinUIControlEventsViewModel, required)
DX_PROPERTY(DXDashboardViewModelComposition, dashboardViewModelComposition,
            DashboardViewModelComposition, optionalSection)
DX_PROPERTY(DXToolbarQuickStepsViewModel, quickStepsViewModel, QuickStepsViewModel, optionalSection)
DX_PROPERTY(DXToolbarRemoteScriptingViewModel, remoteScriptingViewModel, RemoteScriptingViewModel,
            optionalSection)
DX_PROPERTY(DXToolbarInvitationViewModelFactory, invitationViewModelFactory,
            InvitationViewModelFactory, optionalSection)

#undef DX_PROPERTY
