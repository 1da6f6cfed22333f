/*
 * Declares the concrete toolbar composition, which collects separately built sections behind one
 * interface and makes changes to them observable. A caller creates it once with the full set of
 * sections, readers fetch them through the getters, and the setters replace one section at a time.
 * The title and the enabled flag are the only properties whose setters come from the interface;
 * the section setters are introduced here, so replacing a section takes a pointer to this class.
 * Nothing here locks, so calls from several threads need outside synchronisation.
 */
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/KeyValueObserving.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXExport.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXToolbarViewModels.h"

// The toolbar composition: the sections a session window builds its toolbar from. It owns every
// section it holds. Six sections may be absent (null): leaveStickyNoteViewModel,
// remotePrintingViewModel, dashboardViewModelComposition, quickStepsViewModel,
// remoteScriptingViewModel and invitationViewModelFactory. The others are promised present by the
// interface, so creating or setting one of them as null throws std::invalid_argument.
// Every property is observable; the initialiser does not notify.
class DX_EXPORT DXToolbarViewModelCompositionImpl
    : public DXToolbarViewModelComposition,
      public platform::foundation::KeyValueObservable {
 public:
  // The title starts empty and controlsEnabled true, whatever the sections.
  static std::shared_ptr<DXToolbarViewModelCompositionImpl> initWithCommunicationViewModel(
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
      std::shared_ptr<DXToolbarInvitationViewModelFactory> invitationViewModelFactory);
  // Public so that the static initialiser can use make_shared. It applies the same null checks
  // when called directly, so neither way of creating the object avoids them.
  DXToolbarViewModelCompositionImpl(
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
      std::shared_ptr<DXToolbarInvitationViewModelFactory> invitationViewModelFactory);
  ~DXToolbarViewModelCompositionImpl() override;

  std::string title() const override;
  // Overrides the interface, so code that knows only DXToolbarViewModelComposition can change the
  // title. Observers are notified on each call, even when the text is the same.
  void setTitle(const std::string& title) override;
  bool controlsEnabled() const override;
  // Only records and announces the flag; the sections are not touched, so whoever draws the
  // controls has to read or observe it.
  void setControlsEnabled(bool controlsEnabled) override;

  // Returns a shared_ptr by value, as the other section getters do, so a caller's copy stays valid
  // after the section is replaced but then refers to the old one.
  std::shared_ptr<DXConnectionInfoViewModelFactory> connectionInfoViewModelFactory() const override;
  // The pattern for the mandatory sections: a null throws std::invalid_argument before anything is
  // stored, so the previous section remains and observers hear nothing.
  virtual void setConnectionInfoViewModelFactory(
      std::shared_ptr<DXConnectionInfoViewModelFactory> connectionInfoViewModelFactory);
  std::shared_ptr<DXCustomQualityViewModelFactory> customQualityViewModelFactory() const override;
  virtual void setCustomQualityViewModelFactory(
      std::shared_ptr<DXCustomQualityViewModelFactory> customQualityViewModelFactory);
  std::shared_ptr<DXSessionCommentViewModelFactory> sessionCommentViewModelFactory() const override;
  // Virtual, like the other section setters, so a subclass can step in; it has to call this
  // version to change the value, because the field is private.
  virtual void setSessionCommentViewModelFactory(
      std::shared_ptr<DXSessionCommentViewModelFactory> sessionCommentViewModelFactory);
  std::shared_ptr<DXSessionRecordingActionsViewModel> sessionRecordingViewModel() const override;
  virtual void setSessionRecordingViewModel(
      std::shared_ptr<DXSessionRecordingActionsViewModel> sessionRecordingViewModel);
  std::shared_ptr<DXToolbarCommunicationViewModel> communicationViewModel() const override;
  // Replacing a section does not inform the other sections. One that was built with a reference to
  // the old communication section keeps using it.
  virtual void setCommunicationViewModel(
      std::shared_ptr<DXToolbarCommunicationViewModel> communicationViewModel);
  std::shared_ptr<DXToolbarLeaveStickyNoteViewModel> leaveStickyNoteViewModel() const override;
  // The pattern for the optional sections: null is accepted, removes the section and notifies
  // observers, so they have to handle a null when they read it back.
  virtual void setLeaveStickyNoteViewModel(
      std::shared_ptr<DXToolbarLeaveStickyNoteViewModel> leaveStickyNoteViewModel);
  std::shared_ptr<DXToolbarQualityViewModel> qualityViewModel() const override;
  virtual void setQualityViewModel(std::shared_ptr<DXToolbarQualityViewModel> qualityViewModel);
  std::shared_ptr<DXToolbarRemoteInteractionViewModel> remoteInteractionViewModel() const override;
  virtual void setRemoteInteractionViewModel(
      std::shared_ptr<DXToolbarRemoteInteractionViewModel> remoteInteractionViewModel);
  std::shared_ptr<DXToolbarRemoteMonitorViewModel> remoteMonitorViewModel() const override;
  // Objects created earlier from the former monitor section, such as a title view model, are not
  // updated by this call; they have to be rebuilt or observe the key.
  virtual void setRemoteMonitorViewModel(
      std::shared_ptr<DXToolbarRemoteMonitorViewModel> remoteMonitorViewModel);
  // May return null, so test the result before use.
  std::shared_ptr<DXToolbarRemotePrintingViewModel> remotePrintingViewModel() const override;
  virtual void setRemotePrintingViewModel(
      std::shared_ptr<DXToolbarRemotePrintingViewModel> remotePrintingViewModel);
  std::shared_ptr<DXToolbarRemoteUpdateViewModel> remoteUpdateViewModel() const override;
  virtual void setRemoteUpdateViewModel(
      std::shared_ptr<DXToolbarRemoteUpdateViewModel> remoteUpdateViewModel);
  std::shared_ptr<DXToolbarSessionInteractionViewModel> sessionInteractionViewModel()
      const override;
  virtual void setSessionInteractionViewModel(
      std::shared_ptr<DXToolbarSessionInteractionViewModel> sessionInteractionViewModel);
  // Not null for a constructed object, since both the constructor and the setter reject null.
  std::shared_ptr<DXToolbarSessionSummaryViewModel> sessionSummaryViewModel() const override;
  virtual void setSessionSummaryViewModel(
      std::shared_ptr<DXToolbarSessionSummaryViewModel> sessionSummaryViewModel);
  std::shared_ptr<DXToolbarWidgetActivationViewModel> toolbarWidgetActivationViewModel()
      const override;
  virtual void setToolbarWidgetActivationViewModel(
      std::shared_ptr<DXToolbarWidgetActivationViewModel> toolbarWidgetActivationViewModel);
  std::shared_ptr<DXToolbarWinUIControlEventsViewModel> winUIControlEventsViewModel()
      const override;
  virtual void setWinUIControlEventsViewModel(
      std::shared_ptr<DXToolbarWinUIControlEventsViewModel> winUIControlEventsViewModel);
  // Null when there is no dashboard; a reader should treat that as a normal state and not as an
  // error.
  std::shared_ptr<DXDashboardViewModelComposition> dashboardViewModelComposition() const override;
  virtual void setDashboardViewModelComposition(
      std::shared_ptr<DXDashboardViewModelComposition> dashboardViewModelComposition);
  std::shared_ptr<DXToolbarQuickStepsViewModel> quickStepsViewModel() const override;
  virtual void setQuickStepsViewModel(
      std::shared_ptr<DXToolbarQuickStepsViewModel> quickStepsViewModel);
  std::shared_ptr<DXToolbarRemoteScriptingViewModel> remoteScriptingViewModel() const override;
  virtual void setRemoteScriptingViewModel(
      std::shared_ptr<DXToolbarRemoteScriptingViewModel> remoteScriptingViewModel);
  std::shared_ptr<DXToolbarInvitationViewModelFactory> invitationViewModelFactory() const override;
  // Accepts null, which withdraws the factory. View models it has already produced are not
  // affected by this call.
  virtual void setInvitationViewModelFactory(
      std::shared_ptr<DXToolbarInvitationViewModelFactory> invitationViewModelFactory);

 private:
  // Left out of the constructor's initialiser list, so it begins as an empty string until setTitle
  // is called.
  std::string title_;
  // The constructor does not set this, so the initialiser here decides the starting value;
  // changing it changes each new composition.
  bool controlsEnabled_ = true;
  // The order of these fields matters: it is the order in which the constructor checks the
  // sections, and so decides which name is reported when several are null. Destruction releases
  // them in reverse. Keep the constructor's initialiser list in the same order when adding a
  // field.
  std::shared_ptr<DXConnectionInfoViewModelFactory> connectionInfoViewModelFactory_;
  std::shared_ptr<DXCustomQualityViewModelFactory> customQualityViewModelFactory_;
  std::shared_ptr<DXSessionCommentViewModelFactory> sessionCommentViewModelFactory_;
  std::shared_ptr<DXSessionRecordingActionsViewModel> sessionRecordingViewModel_;
  // Checked fifth although it is the first constructor parameter, so a null in any of the four
  // fields above is reported before a null here.
  std::shared_ptr<DXToolbarCommunicationViewModel> communicationViewModel_;
  // May be null; the constructor moves it in without a check.
  std::shared_ptr<DXToolbarLeaveStickyNoteViewModel> leaveStickyNoteViewModel_;
  std::shared_ptr<DXToolbarQualityViewModel> qualityViewModel_;
  std::shared_ptr<DXToolbarRemoteInteractionViewModel> remoteInteractionViewModel_;
  std::shared_ptr<DXToolbarRemoteMonitorViewModel> remoteMonitorViewModel_;
  // May be null, unlike the mandatory sections declared on either side of it.
  std::shared_ptr<DXToolbarRemotePrintingViewModel> remotePrintingViewModel_;
  std::shared_ptr<DXToolbarRemoteUpdateViewModel> remoteUpdateViewModel_;
  std::shared_ptr<DXToolbarSessionInteractionViewModel> sessionInteractionViewModel_;
  std::shared_ptr<DXToolbarSessionSummaryViewModel> sessionSummaryViewModel_;
  std::shared_ptr<DXToolbarWidgetActivationViewModel> toolbarWidgetActivationViewModel_;
  // The last of the mandatory sections; once its check has passed, no later field can make the
  // constructor throw for a null.
  std::shared_ptr<DXToolbarWinUIControlEventsViewModel> winUIControlEventsViewModel_;
  // This field and the three after it may each be null independently, so the presence of one says
  // nothing about the others.
  std::shared_ptr<DXDashboardViewModelComposition> dashboardViewModelComposition_;
  std::shared_ptr<DXToolbarQuickStepsViewModel> quickStepsViewModel_;
  std::shared_ptr<DXToolbarRemoteScriptingViewModel> remoteScriptingViewModel_;
  std::shared_ptr<DXToolbarInvitationViewModelFactory> invitationViewModelFactory_;
};
