#include "remotesession/DXUISessionRemoteControlViewModels/DXToolbarViewModelCompositionImpl.h"

#include <stdexcept>
#include <utility>

namespace {

template <typename T>
std::shared_ptr<T> required(std::shared_ptr<T> section, const char* name) {
  if (!section) {
    throw std::invalid_argument(std::string("DXToolbarViewModelCompositionImpl: the section ") +
                                name + " is required");
  }
  return section;
}

}  // namespace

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

DXToolbarViewModelCompositionImpl::~DXToolbarViewModelCompositionImpl() = default;

std::string DXToolbarViewModelCompositionImpl::title() const { return title_; }
void DXToolbarViewModelCompositionImpl::setTitle(const std::string& title) {
  title_ = title;
  didChangeValueForKey("title");
}

bool DXToolbarViewModelCompositionImpl::controlsEnabled() const { return controlsEnabled_; }
void DXToolbarViewModelCompositionImpl::setControlsEnabled(bool controlsEnabled) {
  controlsEnabled_ = controlsEnabled;
  didChangeValueForKey("controlsEnabled");
}

std::shared_ptr<DXConnectionInfoViewModelFactory>
DXToolbarViewModelCompositionImpl::connectionInfoViewModelFactory() const {
  return connectionInfoViewModelFactory_;
}
void DXToolbarViewModelCompositionImpl::setConnectionInfoViewModelFactory(
    std::shared_ptr<DXConnectionInfoViewModelFactory> connectionInfoViewModelFactory) {
  connectionInfoViewModelFactory_ =
      required(std::move(connectionInfoViewModelFactory), "connectionInfoViewModelFactory");
  didChangeValueForKey("connectionInfoViewModelFactory");
}

std::shared_ptr<DXCustomQualityViewModelFactory>
DXToolbarViewModelCompositionImpl::customQualityViewModelFactory() const {
  return customQualityViewModelFactory_;
}
void DXToolbarViewModelCompositionImpl::setCustomQualityViewModelFactory(
    std::shared_ptr<DXCustomQualityViewModelFactory> customQualityViewModelFactory) {
  customQualityViewModelFactory_ =
      required(std::move(customQualityViewModelFactory), "customQualityViewModelFactory");
  didChangeValueForKey("customQualityViewModelFactory");
}

std::shared_ptr<DXSessionCommentViewModelFactory>
DXToolbarViewModelCompositionImpl::sessionCommentViewModelFactory() const {
  return sessionCommentViewModelFactory_;
}
void DXToolbarViewModelCompositionImpl::setSessionCommentViewModelFactory(
    std::shared_ptr<DXSessionCommentViewModelFactory> sessionCommentViewModelFactory) {
  sessionCommentViewModelFactory_ =
      required(std::move(sessionCommentViewModelFactory), "sessionCommentViewModelFactory");
  didChangeValueForKey("sessionCommentViewModelFactory");
}

std::shared_ptr<DXSessionRecordingActionsViewModel>
DXToolbarViewModelCompositionImpl::sessionRecordingViewModel() const {
  return sessionRecordingViewModel_;
}
void DXToolbarViewModelCompositionImpl::setSessionRecordingViewModel(
    std::shared_ptr<DXSessionRecordingActionsViewModel> sessionRecordingViewModel) {
  sessionRecordingViewModel_ =
      required(std::move(sessionRecordingViewModel), "sessionRecordingViewModel");
  didChangeValueForKey("sessionRecordingViewModel");
}

std::shared_ptr<DXToolbarCommunicationViewModel>
DXToolbarViewModelCompositionImpl::communicationViewModel() const {
  return communicationViewModel_;
}
void DXToolbarViewModelCompositionImpl::setCommunicationViewModel(
    std::shared_ptr<DXToolbarCommunicationViewModel> communicationViewModel) {
  communicationViewModel_ = required(std::move(communicationViewModel), "communicationViewModel");
  didChangeValueForKey("communicationViewModel");
}

std::shared_ptr<DXToolbarLeaveStickyNoteViewModel>
DXToolbarViewModelCompositionImpl::leaveStickyNoteViewModel() const {
  return leaveStickyNoteViewModel_;
}
void DXToolbarViewModelCompositionImpl::setLeaveStickyNoteViewModel(
    std::shared_ptr<DXToolbarLeaveStickyNoteViewModel> leaveStickyNoteViewModel) {
  leaveStickyNoteViewModel_ = std::move(leaveStickyNoteViewModel);
  didChangeValueForKey("leaveStickyNoteViewModel");
}

std::shared_ptr<DXToolbarQualityViewModel> DXToolbarViewModelCompositionImpl::qualityViewModel()
    const {
  return qualityViewModel_;
}
void DXToolbarViewModelCompositionImpl::setQualityViewModel(
    std::shared_ptr<DXToolbarQualityViewModel> qualityViewModel) {
  qualityViewModel_ = required(std::move(qualityViewModel), "qualityViewModel");
  didChangeValueForKey("qualityViewModel");
}

std::shared_ptr<DXToolbarRemoteInteractionViewModel>
DXToolbarViewModelCompositionImpl::remoteInteractionViewModel() const {
  return remoteInteractionViewModel_;
}
void DXToolbarViewModelCompositionImpl::setRemoteInteractionViewModel(
    std::shared_ptr<DXToolbarRemoteInteractionViewModel> remoteInteractionViewModel) {
  remoteInteractionViewModel_ =
      required(std::move(remoteInteractionViewModel), "remoteInteractionViewModel");
  didChangeValueForKey("remoteInteractionViewModel");
}

std::shared_ptr<DXToolbarRemoteMonitorViewModel>
DXToolbarViewModelCompositionImpl::remoteMonitorViewModel() const {
  return remoteMonitorViewModel_;
}
void DXToolbarViewModelCompositionImpl::setRemoteMonitorViewModel(
    std::shared_ptr<DXToolbarRemoteMonitorViewModel> remoteMonitorViewModel) {
  remoteMonitorViewModel_ = required(std::move(remoteMonitorViewModel), "remoteMonitorViewModel");
  didChangeValueForKey("remoteMonitorViewModel");
}

std::shared_ptr<DXToolbarRemotePrintingViewModel>
DXToolbarViewModelCompositionImpl::remotePrintingViewModel() const {
  return remotePrintingViewModel_;
}
void DXToolbarViewModelCompositionImpl::setRemotePrintingViewModel(
    std::shared_ptr<DXToolbarRemotePrintingViewModel> remotePrintingViewModel) {
  remotePrintingViewModel_ = std::move(remotePrintingViewModel);
  didChangeValueForKey("remotePrintingViewModel");
}

std::shared_ptr<DXToolbarRemoteUpdateViewModel>
DXToolbarViewModelCompositionImpl::remoteUpdateViewModel() const {
  return remoteUpdateViewModel_;
}
void DXToolbarViewModelCompositionImpl::setRemoteUpdateViewModel(
    std::shared_ptr<DXToolbarRemoteUpdateViewModel> remoteUpdateViewModel) {
  remoteUpdateViewModel_ = required(std::move(remoteUpdateViewModel), "remoteUpdateViewModel");
  didChangeValueForKey("remoteUpdateViewModel");
}

std::shared_ptr<DXToolbarSessionInteractionViewModel>
DXToolbarViewModelCompositionImpl::sessionInteractionViewModel() const {
  return sessionInteractionViewModel_;
}
void DXToolbarViewModelCompositionImpl::setSessionInteractionViewModel(
    std::shared_ptr<DXToolbarSessionInteractionViewModel> sessionInteractionViewModel) {
  sessionInteractionViewModel_ =
      required(std::move(sessionInteractionViewModel), "sessionInteractionViewModel");
  didChangeValueForKey("sessionInteractionViewModel");
}

std::shared_ptr<DXToolbarSessionSummaryViewModel>
DXToolbarViewModelCompositionImpl::sessionSummaryViewModel() const {
  return sessionSummaryViewModel_;
}
void DXToolbarViewModelCompositionImpl::setSessionSummaryViewModel(
    std::shared_ptr<DXToolbarSessionSummaryViewModel> sessionSummaryViewModel) {
  sessionSummaryViewModel_ =
      required(std::move(sessionSummaryViewModel), "sessionSummaryViewModel");
  didChangeValueForKey("sessionSummaryViewModel");
}

std::shared_ptr<DXToolbarWidgetActivationViewModel>
DXToolbarViewModelCompositionImpl::toolbarWidgetActivationViewModel() const {
  return toolbarWidgetActivationViewModel_;
}
void DXToolbarViewModelCompositionImpl::setToolbarWidgetActivationViewModel(
    std::shared_ptr<DXToolbarWidgetActivationViewModel> toolbarWidgetActivationViewModel) {
  toolbarWidgetActivationViewModel_ =
      required(std::move(toolbarWidgetActivationViewModel), "toolbarWidgetActivationViewModel");
  didChangeValueForKey("toolbarWidgetActivationViewModel");
}

std::shared_ptr<DXToolbarWinUIControlEventsViewModel>
DXToolbarViewModelCompositionImpl::winUIControlEventsViewModel() const {
  return winUIControlEventsViewModel_;
}
void DXToolbarViewModelCompositionImpl::setWinUIControlEventsViewModel(
    std::shared_ptr<DXToolbarWinUIControlEventsViewModel> winUIControlEventsViewModel) {
  winUIControlEventsViewModel_ =
      required(std::move(winUIControlEventsViewModel), "winUIControlEventsViewModel");
  didChangeValueForKey("winUIControlEventsViewModel");
}

std::shared_ptr<DXDashboardViewModelComposition>
DXToolbarViewModelCompositionImpl::dashboardViewModelComposition() const {
  return dashboardViewModelComposition_;
}
void DXToolbarViewModelCompositionImpl::setDashboardViewModelComposition(
    std::shared_ptr<DXDashboardViewModelComposition> dashboardViewModelComposition) {
  dashboardViewModelComposition_ = std::move(dashboardViewModelComposition);
  didChangeValueForKey("dashboardViewModelComposition");
}

std::shared_ptr<DXToolbarQuickStepsViewModel>
DXToolbarViewModelCompositionImpl::quickStepsViewModel() const {
  return quickStepsViewModel_;
}
void DXToolbarViewModelCompositionImpl::setQuickStepsViewModel(
    std::shared_ptr<DXToolbarQuickStepsViewModel> quickStepsViewModel) {
  quickStepsViewModel_ = std::move(quickStepsViewModel);
  didChangeValueForKey("quickStepsViewModel");
}

std::shared_ptr<DXToolbarRemoteScriptingViewModel>
DXToolbarViewModelCompositionImpl::remoteScriptingViewModel() const {
  return remoteScriptingViewModel_;
}
void DXToolbarViewModelCompositionImpl::setRemoteScriptingViewModel(
    std::shared_ptr<DXToolbarRemoteScriptingViewModel> remoteScriptingViewModel) {
  remoteScriptingViewModel_ = std::move(remoteScriptingViewModel);
  didChangeValueForKey("remoteScriptingViewModel");
}

std::shared_ptr<DXToolbarInvitationViewModelFactory>
DXToolbarViewModelCompositionImpl::invitationViewModelFactory() const {
  return invitationViewModelFactory_;
}
void DXToolbarViewModelCompositionImpl::setInvitationViewModelFactory(
    std::shared_ptr<DXToolbarInvitationViewModelFactory> invitationViewModelFactory) {
  invitationViewModelFactory_ = std::move(invitationViewModelFactory);
  didChangeValueForKey("invitationViewModelFactory");
}
