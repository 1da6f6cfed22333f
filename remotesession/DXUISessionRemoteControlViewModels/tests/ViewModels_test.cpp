/*
 * Tests two menu-item view models and the toolbar composition through their initialisers, setters
 * and observers. The menu-item tests separate what is decided at creation from what follows later
 * changes. The composition tests build their input with one helper that supplies a distinct object
 * for each section, then replace single sections with null to tell required ones from optional
 * ones. Observers are lambdas that append to local lists or counters, so the order and number of
 * notifications can be compared.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "remotesession/DXUISessionRemoteControlViewModels/DXQuickStepsMenuItemViewModelImpl.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXRemoteScriptingMenuItemViewModelImpl.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXToolbarViewModelCompositionImpl.h"
#include "remotesession/DXUISessionRemoteControlViewModels/tests/NullViewModels.h"

namespace {

// The result of the conversion is dereferenced unchecked, so the raw value must be one that the
// enum accepts. The tests here pass 0 and 1.
DXScriptType scriptType(std::uint64_t raw) { return *DXEnumFromRaw<DXScriptType>(raw); }
// The same precondition applies: the loop over availabilities below needs 0 to 5 to convert.
DXQuickStepAvailable availability(std::uint64_t raw) {
  return *DXEnumFromRaw<DXQuickStepAvailable>(raw);
}

// The composition tests compare the address of this factory and do not call its creating method;
// the three factories after it serve the same purpose.
struct SessionCommentFactory : DXSessionCommentViewModelFactory {
  std::unique_ptr<DXSessionCommentViewModel> newSessionCommentViewModel() override {
    return std::make_unique<DXSessionCommentViewModel>();
  }
};
struct CustomQualityFactory : DXCustomQualityViewModelFactory {
  std::unique_ptr<DXCustomQualityViewModel> newCustomQualityViewModel() override {
    return std::make_unique<DXCustomQualityViewModel>();
  }
};
struct ConnectionInfoFactory : DXConnectionInfoViewModelFactory {
  std::unique_ptr<DXConnectionInfoViewModel> newConnectionInfoViewModel() override {
    return std::make_unique<DXConnectionInfoViewModel>();
  }
};
struct InvitationFactory : DXToolbarInvitationViewModelFactory {
  std::unique_ptr<DXInvitationViewModel> newInvitationViewModel() override {
    return std::make_unique<DXInvitationViewModel>();
  }
};

TEST(DXRemoteScriptingMenuItem, OnlyTheRunAsAdministratorTypeFollowsTheSetting) {
  struct Case {
    std::uint64_t type;
    bool initial;
    bool argument;
    bool expected;
  };
  // Type 0 ignores the argument: starting false with argument true, it stays false. Type 1 takes
  // the argument over: starting true with argument false, it ends false. The last row shows that
  // type 1 also stays false when nothing changes.
  const Case cases[] = {
      {0, true, false, true},  {0, false, true, false}, {0, true, true, true},
      {1, true, false, false}, {1, false, true, true},  {1, false, false, false},
  };
  for (const Case& c : cases) {
    auto item = DXRemoteScriptingMenuItemViewModelImpl::initWithType(scriptType(c.type), "id",
                                                                     "Title", "Tip", c.initial);
    EXPECT_EQ(item->enabled(), c.initial) << "the initialiser stores enabled unchanged";
    item->updateStateWithRunAdAdminEnabled(c.argument);
    EXPECT_EQ(item->enabled(), c.expected) << "type " << c.type << " arg " << c.argument;
  }
  // The three strings differ, so swapped initialiser arguments would show in the getters.
  auto item =
      DXRemoteScriptingMenuItemViewModelImpl::initWithType(scriptType(1), "i", "t", "tt", false);
  EXPECT_EQ(item->identifier(), "i");
  EXPECT_EQ(item->title(), "t");
  EXPECT_EQ(item->toolTip(), "tt");
}

TEST(DXRemoteScriptingMenuItem, ObserversAndSubclassesSeeTheRunAsAdministratorChange) {
  // Records a call only if the update goes through the virtual setter instead of writing the field
  // directly. Forwarding to the base is needed too, or the value would not be stored and the
  // enabled observer would not be told.
  struct Recording : DXRemoteScriptingMenuItemViewModelImpl {
    using DXRemoteScriptingMenuItemViewModelImpl::DXRemoteScriptingMenuItemViewModelImpl;
    std::vector<bool> seen;
    void setEnabled(bool enabled) override {
      seen.push_back(enabled);
      DXRemoteScriptingMenuItemViewModelImpl::setEnabled(enabled);
    }
  };
  // Built with make_shared rather than initWithType, because the object has to be of the recording
  // subclass.
  auto item = std::make_shared<Recording>(scriptType(1), "id", "Title", "Tip", false);
  std::vector<std::string> keys;
  item->addObserver("enabled", [&](std::string_view key) { keys.emplace_back(key); });
  item->updateStateWithRunAdAdminEnabled(true);
  item->updateStateWithRunAdAdminEnabled(false);
  EXPECT_EQ(item->seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "enabled"}));

  // A change of type is seen too, and makes the item stop following the setting.
  std::vector<std::string> typeKeys;
  auto token = item->addObserver("type", [&](std::string_view key) { typeKeys.emplace_back(key); });
  // Type 0 does not follow the setting, so the update with true below is ignored and enabled keeps
  // the false left by the previous update.
  item->setType(scriptType(0));
  item->updateStateWithRunAdAdminEnabled(true);
  EXPECT_EQ(typeKeys.size(), 1u);
  EXPECT_FALSE(item->enabled());
  // After removal by token the next change of type must go unseen, so the count stays at 1.
  item->removeObserver(token);
  item->setType(scriptType(1));
  EXPECT_EQ(typeKeys.size(), 1u);
}

TEST(DXQuickStepsMenuItem, EnabledOnlyWhenAvailableIsOneAtCreation) {
  // Of the raw values 0 to 5 only 1 enables the item. The tag of -7 shows that a negative tag is
  // kept as given.
  for (std::uint64_t raw = 0; raw <= 5; ++raw) {
    auto item = DXQuickStepsMenuItemViewModelImpl::initWithType(
        *DXEnumFromRaw<DXQuickStepType>(std::uint64_t{17}), availability(raw), -7);
    EXPECT_EQ(item->enabled(), raw == 1) << raw;
    EXPECT_EQ(item->tag(), -7);
  }
  auto item = DXQuickStepsMenuItemViewModelImpl::initWithType(
      *DXEnumFromRaw<DXQuickStepType>(std::uint64_t{0}), availability(0), 0);
  int changes = 0;
  // Created with availability 0, the item starts disabled. Raising the availability to 1 notifies
  // the observer once but does not work out enabled again.
  item->addObserver("available", [&](std::string_view) { ++changes; });
  item->setAvailable(availability(1));
  EXPECT_FALSE(item->enabled()) << "the rule lives only in the initialiser";
  EXPECT_EQ(changes, 1);
  // Enabling by hand leaves the availability at 1, so after creation the two values are set
  // independently.
  item->setEnabled(true);
  EXPECT_EQ(DXEnumRawValue(item->available()), 1u);
}

// Every section of a composition, each a distinct object.
struct Sections {
  std::shared_ptr<DXToolbarCommunicationViewModel> communication =
      std::make_shared<NullDXToolbarCommunicationViewModel>();
  std::shared_ptr<DXToolbarQualityViewModel> quality =
      std::make_shared<NullDXToolbarQualityViewModel>();
  std::shared_ptr<DXToolbarRemoteInteractionViewModel> remoteInteraction =
      std::make_shared<NullDXToolbarRemoteInteractionViewModel>();
  std::shared_ptr<DXToolbarRemoteMonitorViewModel> remoteMonitor =
      std::make_shared<NullDXToolbarRemoteMonitorViewModel>();
  std::shared_ptr<DXToolbarRemotePrintingViewModel> remotePrinting =
      std::make_shared<NullDXToolbarRemotePrintingViewModel>();
  std::shared_ptr<DXToolbarRemoteUpdateViewModel> remoteUpdate =
      std::make_shared<NullDXToolbarRemoteUpdateViewModel>();
  std::shared_ptr<DXToolbarSessionInteractionViewModel> sessionInteraction =
      std::make_shared<NullDXToolbarSessionInteractionViewModel>();
  std::shared_ptr<DXToolbarSessionSummaryViewModel> sessionSummary =
      std::make_shared<NullDXToolbarSessionSummaryViewModel>();
  std::shared_ptr<DXToolbarLeaveStickyNoteViewModel> leaveStickyNote =
      std::make_shared<NullDXToolbarLeaveStickyNoteViewModel>();
  std::shared_ptr<DXSessionRecordingActionsViewModel> sessionRecording =
      std::make_shared<NullDXSessionRecordingActionsViewModel>();
  std::shared_ptr<DXToolbarWinUIControlEventsViewModel> winUIControlEvents =
      std::make_shared<NullDXToolbarWinUIControlEventsViewModel>();
  std::shared_ptr<DXToolbarWidgetActivationViewModel> widgetActivation =
      std::make_shared<NullDXToolbarWidgetActivationViewModel>();
  // Here the composition receives a factory in place of a ready view model, and it must return
  // this same factory object.
  std::shared_ptr<DXSessionCommentViewModelFactory> sessionComment =
      std::make_shared<SessionCommentFactory>();
  std::shared_ptr<DXCustomQualityViewModelFactory> customQuality =
      std::make_shared<CustomQualityFactory>();
  std::shared_ptr<DXConnectionInfoViewModelFactory> connectionInfo =
      std::make_shared<ConnectionInfoFactory>();
  std::shared_ptr<DXToolbarQuickStepsViewModel> quickSteps =
      std::make_shared<NullDXToolbarQuickStepsViewModel>();
  std::shared_ptr<DXToolbarRemoteScriptingViewModel> remoteScripting =
      std::make_shared<NullDXToolbarRemoteScriptingViewModel>();
  std::shared_ptr<DXDashboardViewModelComposition> dashboard =
      std::make_shared<NullDXDashboardViewModelComposition>();
  std::shared_ptr<DXToolbarInvitationViewModelFactory> invitation =
      std::make_shared<InvitationFactory>();

  // Lists the sections in the order that the initialiser expects. Being const, it cannot move the
  // pointers away, so the Sections object stays usable for comparison afterwards. Exceptions from
  // the initialiser pass through, which the test of null sections relies on.
  std::shared_ptr<DXToolbarViewModelCompositionImpl> make() const {
    return DXToolbarViewModelCompositionImpl::initWithCommunicationViewModel(
        communication, quality, remoteInteraction, remoteMonitor, remotePrinting, remoteUpdate,
        sessionInteraction, sessionSummary, leaveStickyNote, sessionRecording, winUIControlEvents,
        widgetActivation, sessionComment, customQuality, connectionInfo, quickSteps,
        remoteScripting, dashboard, invitation);
  }
};

TEST(DXToolbarViewModelComposition, StartsWithEmptyTitleAndControlsEnabledAndKeepsEverySection) {
  Sections s;
  auto c = s.make();
  EXPECT_EQ(c->title(), "");
  EXPECT_TRUE(c->controlsEnabled());
  // Equality of shared pointers compares addresses, so each of these lines shows that the getter
  // returns the very object supplied, not a similar one.
  EXPECT_EQ(c->communicationViewModel(), s.communication);
  EXPECT_EQ(c->qualityViewModel(), s.quality);
  EXPECT_EQ(c->remoteInteractionViewModel(), s.remoteInteraction);
  EXPECT_EQ(c->remoteMonitorViewModel(), s.remoteMonitor);
  EXPECT_EQ(c->remotePrintingViewModel(), s.remotePrinting);
  EXPECT_EQ(c->remoteUpdateViewModel(), s.remoteUpdate);
  EXPECT_EQ(c->sessionInteractionViewModel(), s.sessionInteraction);
  EXPECT_EQ(c->sessionSummaryViewModel(), s.sessionSummary);
  EXPECT_EQ(c->leaveStickyNoteViewModel(), s.leaveStickyNote);
  EXPECT_EQ(c->sessionRecordingViewModel(), s.sessionRecording);
  EXPECT_EQ(c->winUIControlEventsViewModel(), s.winUIControlEvents);
  EXPECT_EQ(c->toolbarWidgetActivationViewModel(), s.widgetActivation);
  EXPECT_EQ(c->sessionCommentViewModelFactory(), s.sessionComment);
  EXPECT_EQ(c->customQualityViewModelFactory(), s.customQuality);
  EXPECT_EQ(c->connectionInfoViewModelFactory(), s.connectionInfo);
  EXPECT_EQ(c->quickStepsViewModel(), s.quickSteps);
  EXPECT_EQ(c->remoteScriptingViewModel(), s.remoteScripting);
  EXPECT_EQ(c->dashboardViewModelComposition(), s.dashboard);
  EXPECT_EQ(c->invitationViewModelFactory(), s.invitation);

  // Releasing the composition releases its sections.
  std::weak_ptr<DXToolbarQualityViewModel> quality = s.quality;
  // Assigning fresh sections drops the old references held by s and leaves the composition as the
  // remaining owner. The old quality section must therefore survive this line and expire once c is
  // reset; a stray owner elsewhere would keep it alive.
  s = Sections{};
  EXPECT_FALSE(quality.expired());
  c.reset();
  EXPECT_TRUE(quality.expired());
}

TEST(DXToolbarViewModelComposition, TheSixOptionalSectionsMayBeAbsent) {
  Sections s;
  s.remotePrinting = nullptr;
  s.leaveStickyNote = nullptr;
  s.quickSteps = nullptr;
  s.remoteScripting = nullptr;
  s.dashboard = nullptr;
  s.invitation = nullptr;
  // The six nulls are given together, and the initialiser must accept them without throwing.
  auto c = s.make();
  EXPECT_EQ(c->remotePrintingViewModel(), nullptr);
  EXPECT_EQ(c->leaveStickyNoteViewModel(), nullptr);
  EXPECT_EQ(c->quickStepsViewModel(), nullptr);
  EXPECT_EQ(c->remoteScriptingViewModel(), nullptr);
  EXPECT_EQ(c->dashboardViewModelComposition(), nullptr);
  EXPECT_EQ(c->invitationViewModelFactory(), nullptr);
  // A required section is compared as well, to show that absent optional ones do not disturb the
  // rest.
  EXPECT_EQ(c->communicationViewModel(), s.communication);
  EXPECT_EQ(c->title(), "");
  EXPECT_TRUE(c->controlsEnabled());
}

TEST(DXToolbarViewModelComposition, ARequiredSectionGivenAsNullIsRefused) {
  // Each entry drops one required section. These 13 and the six optional ones of the previous test
  // make up the 19 arguments of make().
  const std::vector<std::function<void(Sections&)>> drops = {
      [](Sections& s) { s.communication = nullptr; },
      [](Sections& s) { s.quality = nullptr; },
      [](Sections& s) { s.remoteInteraction = nullptr; },
      [](Sections& s) { s.remoteMonitor = nullptr; },
      [](Sections& s) { s.remoteUpdate = nullptr; },
      [](Sections& s) { s.sessionInteraction = nullptr; },
      [](Sections& s) { s.sessionSummary = nullptr; },
      [](Sections& s) { s.sessionRecording = nullptr; },
      [](Sections& s) { s.winUIControlEvents = nullptr; },
      [](Sections& s) { s.widgetActivation = nullptr; },
      [](Sections& s) { s.sessionComment = nullptr; },
      [](Sections& s) { s.customQuality = nullptr; },
      [](Sections& s) { s.connectionInfo = nullptr; },
  };
  for (std::size_t i = 0; i < drops.size(); ++i) {
    // Fresh sections in each round leave exactly one null, so the exception can be put down to
    // that entry. The index in the message tells which one failed.
    Sections s;
    drops[i](s);
    EXPECT_THROW(s.make(), std::invalid_argument) << "case " << i;
  }
  auto c = Sections{}.make();
  // The setter keeps the rule of the initialiser: null is refused for a required section, and the
  // old value stays in place. An optional section accepts null later as well.
  EXPECT_THROW(c->setQualityViewModel(nullptr), std::invalid_argument);
  EXPECT_NE(c->qualityViewModel(), nullptr);
  c->setQuickStepsViewModel(nullptr);
  EXPECT_EQ(c->quickStepsViewModel(), nullptr);
}

TEST(DXToolbarViewModelComposition, EverySetterIsObservable) {
  auto c = Sections{}.make();
  std::vector<std::string> keys;
  // The watched keys cover two plain values, one required section and one optional section.
  for (const char* key :
       {"title", "controlsEnabled", "qualityViewModel", "dashboardViewModelComposition"}) {
    // The key is copied into a string, because a string_view does not own its characters and may
    // not outlive the call.
    c->addObserver(key, [&](std::string_view k) { keys.emplace_back(k); });
  }
  auto quality = std::make_shared<NullDXToolbarQualityViewModel>();
  c->setTitle("Session");
  c->setControlsEnabled(false);
  c->setQualityViewModel(quality);
  // Setting an optional section to null is a change like the others and must notify too.
  c->setDashboardViewModelComposition(nullptr);
  // The keys must appear once each, in the order of the four setter calls above.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "controlsEnabled", "qualityViewModel",
                                            "dashboardViewModelComposition"}));
  EXPECT_EQ(c->title(), "Session");
  EXPECT_FALSE(c->controlsEnabled());
  EXPECT_EQ(c->qualityViewModel(), quality);
}

}  // namespace
