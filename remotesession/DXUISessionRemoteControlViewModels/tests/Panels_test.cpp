/*
 * Compile-time assertions pin down how the view-model interfaces hand out delegates and new
 * objects, and three run-time tests then exercise small fakes built on the Null base classes. A
 * broken interface promise stops the build before a test can run. The run-time tests set up a
 * fake, reach it through a base type that a host would hold, and compare what it recorded or
 * returned.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "remotesession/DXUISessionRemoteControlViewModels/tests/NullViewModels.h"

namespace {

// Both halves must hold: delegate() on a const view model yields exactly std::weak_ptr<Delegate>,
// and setDelegate accepts one. A getter returning a const reference makes is_same_v false, since
// decltype keeps the reference. A type without delegate() is a compile error here, while a missing
// setDelegate merely makes the value false.
template <typename VM, typename Delegate>
constexpr bool holdsDelegateWeakly =
    std::is_same_v<decltype(std::declval<const VM&>().delegate()),
                   std::weak_ptr<Delegate>>&& requires(VM& vm, std::weak_ptr<Delegate> d) {
  vm.setDelegate(d);
};

// Every delegate is held weakly, so a view model can never call one that is gone.
static_assert(
    holdsDelegateWeakly<DXRemoteActionsConnectorViewModel, DXRemoteActionsConnectorDelegate>);
static_assert(holdsDelegateWeakly<DXRemotePrintingServerConnectorViewModel,
                                  DXRemotePrintingServerConnectorDelegate>);
static_assert(holdsDelegateWeakly<DXRemotePrintingClientConnectorViewModel,
                                  DXRemotePrintingClientConnectorDelegate>);
static_assert(holdsDelegateWeakly<DXRemoteScriptingServerConnectorViewModel,
                                  DXRemoteScriptingServerConnectorDelegate>);
static_assert(
    holdsDelegateWeakly<DXRCSessionInfoConnectorViewModel, DXRCSessionInfoConnectorDelegate>);
static_assert(holdsDelegateWeakly<DXRemoteRebootClientConnectorViewModel,
                                  DXRemoteRebootClientConnectorDelegate>);
static_assert(
    holdsDelegateWeakly<DXChangeDirectionConnectorViewModel, DXChangeDirectionConnectorDelegate>);
static_assert(
    holdsDelegateWeakly<DXQuickStepsClientConnectorViewModel, DXQuickStepsClientConnectorDelegate>);
static_assert(
    holdsDelegateWeakly<DXToolbarSessionInteractionViewModel, DXToolbarSessionInteractionDelegate>);
static_assert(holdsDelegateWeakly<DXRCSessionInfoViewModel, DXRCSessionInfoDelegate>);
static_assert(
    holdsDelegateWeakly<DXRCSessionInfoParticipantViewModel, DXRCSessionInfoParticipantDelegate>);
static_assert(holdsDelegateWeakly<DXRCChatPanelViewModel, DXRCChatPanelViewModelDelegate>);
static_assert(holdsDelegateWeakly<DXRCWhiteboardPanelViewModel, DXRCWhiteboardPanelDelegate>);
static_assert(
    holdsDelegateWeakly<DXInstantSupportWaitingRoomViewModel, DXInstantSupportWaitingRoomDelegate>);
static_assert(holdsDelegateWeakly<DXRemoteControlRemoteScreenListViewModel,
                                  DXRemoteControlRemoteScreenListDelegate>);

// The remote-update connector has no member at all, and its factory drops the word Server.
template <typename T>
concept HasDelegate = requires(T& vm) {
  // Inside a concept a failed substitution counts as false instead of an error, which is what lets
  // the negated assertion below compile for a type without this member.
  vm.delegate();
};
static_assert(!HasDelegate<DXRemoteUpdateServerConnectorViewModel>);
// The positive case guards the negative one: if delegate() were renamed everywhere, the assertion
// above would still pass, but this one would fail.
static_assert(HasDelegate<DXQuickStepsClientConnectorViewModel>);
static_assert(std::is_same_v<decltype(std::declval<DXRemoteUpdateServerConnectorViewModelFactory&>()
                                          .newRemoteUpdateConnectorViewModel()),
                             std::unique_ptr<DXRemoteUpdateServerConnectorViewModel>>);
// A `new` operation hands the object over; a section getter keeps it shared with its owner.
static_assert(
    std::is_same_v<decltype(std::declval<DXRCChatPanelViewModelFactory&>().newChatViewModel()),
                   std::unique_ptr<DXRCChatPanelViewModel>>);
static_assert(
    std::is_same_v<decltype(std::declval<DXInstantSupportPromptViewModel&>().promptType()),
                   DXInstantSupportPromptType>);

// A host's connector: it tells its delegate of a script run, when there still is one.
struct ScriptingConnector : NullDXRemoteScriptingServerConnectorViewModel {
  // lock() gives a shared pointer that lives until the end of the if statement, so the delegate
  // cannot be destroyed in the middle of the notification. An empty result skips the call.
  void finished(const std::string& script) {
    if (auto d = delegate().lock()) d->showFinishExecutionNotificationWithScript(script);
  }
  void finished(const std::string& script, std::int64_t code) {
    if (auto d = delegate().lock())
      d->showFinishExecutionNotificationWithScriptResultCode(script, code);
  }
};

// Keeps both kinds of notification in one list, so their order is checked as well. The code
// follows an equals sign: cleanup.sh with -3 is stored as "cleanup.sh=-3", which tells the two
// overloads apart.
struct RecordingScriptingDelegate : NullDXRemoteScriptingServerConnectorDelegate {
  std::vector<std::string> seen;
  void showFinishExecutionNotificationWithScript(const std::string& script) override {
    seen.push_back(script);
  }
  void showFinishExecutionNotificationWithScriptResultCode(const std::string& script,
                                                           std::int64_t code) override {
    seen.push_back(script + "=" + std::to_string(code));
  }
};

TEST(DXConnectors, BothFinishNotificationsReachALiveDelegateAndNothingReachesAGoneOne) {
  ScriptingConnector connector;
  auto delegate = std::make_shared<RecordingScriptingDelegate>();
  connector.setDelegate(delegate);
  connector.finished("cleanup.sh");
  connector.finished("cleanup.sh", -3);
  EXPECT_EQ(delegate->seen, (std::vector<std::string>{"cleanup.sh", "cleanup.sh=-3"}));

  // The watch is taken before the reset, because the shared pointer can no longer reach its object
  // afterwards. The test held the one strong reference it knows of, so expiry shows that the
  // connector holds none.
  std::weak_ptr<RecordingScriptingDelegate> watch = delegate;
  delegate.reset();
  EXPECT_TRUE(watch.expired()) << "the connector must not keep its delegate alive";
  connector.finished("late.sh");  // nothing to call, nothing to crash
}

// The names with and without the id differ, so a mix-up between the two members would fail the
// test.
struct Participant : NullDXRCSessionInfoParticipantViewModel {
  std::string displayName() const override { return "Ada (123)"; }
  std::string displayNameWithoutId() const override { return "Ada"; }
  DXAccountID accountId() const override { return DXAccountID{123}; }
};

TEST(DXSessionPanels, AParticipantAnswersItsPanelAndAccountPictureMembers) {
  auto participant = std::make_shared<Participant>();
  participant->switchSidesHidden_ = true;
  participant->type_ = *DXEnumFromRaw<DXRCSessionInfoParticipantType>(std::uint64_t{1});
  // The three pointers share one object and one reference count. These conversions compile only
  // while each target is an accessible, unambiguous base of the participant.
  std::shared_ptr<DXRCSessionInfoParticipantViewModel> panel = participant;
  std::shared_ptr<DXOneAccountPictureImageViewModel> picture = participant;
  std::shared_ptr<DXAccountPictureImageViewModel> base = participant;
  EXPECT_TRUE(panel->switchSidesHidden());
  EXPECT_EQ(DXEnumRawValue(panel->type()), 1u);
  EXPECT_EQ(picture->accountId(), DXAccountID{123});
  EXPECT_EQ(picture->displayNameWithoutId(), "Ada");
  EXPECT_EQ(base->displayName(), "Ada (123)");
}

struct SessionInfoController : platform::ui::ViewController, DXRCSessionInfoViewDelegate {
  std::vector<std::string> tabs;
  void selectTab(const std::string& identifier) override { tabs.push_back(identifier); }
};

struct SessionInfoControllers : DXRCSessionInfoViewControllerFactory {
  std::unique_ptr<platform::ui::ViewController> newViewController() override {
    return std::make_unique<SessionInfoController>();
  }
};

struct ChatTab : DXRCSessionInfoTabViewControllerFactory {
  std::string identifier() const override { return "chat"; }
  std::unique_ptr<platform::ui::ViewController> newViewController() override {
    return std::make_unique<platform::ui::ViewController>();
  }
};

TEST(DXSessionPanels, ASessionInfoControllerSelectsTheTabThatAFactoryReports) {
  SessionInfoControllers controllers;
  ChatTab tab;
  std::unique_ptr<platform::ui::ViewController> controller = controllers.newViewController();
  // The factory returns the plain controller type, so a dynamic_cast is needed to cross over to
  // the delegate base. ASSERT_NE ends the test on null, before the pointer is used.
  auto* delegate = dynamic_cast<DXRCSessionInfoViewDelegate*>(controller.get());
  ASSERT_NE(delegate, nullptr) << "the controller also implements the view delegate";
  delegate->selectTab(tab.identifier());
  // A static_cast is enough here, as the factory above creates exactly this type.
  EXPECT_EQ(static_cast<SessionInfoController*>(controller.get())->tabs,
            (std::vector<std::string>{"chat"}));
}

}  // namespace
