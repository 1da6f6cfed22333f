/*
 * Drives the chat framework from the host's side. Fake factories go in through the constructor of
 * the interactions factory, and each fake view model keeps the delegate that the framework
 * installs on it. A test reports a chat start through the startup delegate, sends page requests
 * through the chat delegate and reads the effect in windows, panels, alerts and the recorded grab
 * list. Windows, panels, alerts and the main queue are shared by the whole process, so the fixture
 * empties them around every test. Controllers are released only on a later main-queue turn, which
 * is why tests drain the queue before checking that one has gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRoot.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/Controls.h"
#include "platform/ui/OpenPanel.h"
#include "platform/ui/Window.h"
#include "remotesession/DXUIChat/DXWebChatInformUserErrorHandler.h"
#include "remotesession/DXUIChat/DXWebChatStartupUserInteractionsFactory.h"

namespace {

using platform::ui::Alert;
using platform::ui::OpenPanel;
using platform::ui::Window;

// The host's side: view models the tests drive.
struct Grabbing : DXGrabbing {
  // A set, so the order of adds does not matter and a number added twice looks the same as one
  // added once.
  std::set<std::int64_t> excluded;
  void addWindowNumberToExcludeFromGrabList(std::int64_t n) override { excluded.insert(n); }
  void removeWindowNumberFromExcludeFromGrabList(std::int64_t n) override { excluded.erase(n); }
};

struct DataSource : DXWebViewDataSource {
  // A count, not a flag, so a close reported twice would show up as 2.
  int closes = 0;
  std::string pageAddress() const override { return "https://chat.test/room/1"; }
  void windowWillClose(Window&) override { ++closes; }
};

struct ChatViewModel : DXWebChatViewModel {
  std::shared_ptr<DataSource> source = std::make_shared<DataSource>();
  // Weak on purpose: expired() is how the tests see whether the framework's controller is still
  // alive.
  std::weak_ptr<DXWebChatDelegate> delegate;
  // Holds the changes in the order they arrived, so a test can check both how many there were and
  // which came last.
  std::vector<bool> keyChanges;
  bool showOnDelegate = false;  // the page asks for the window while it is being set up
  std::shared_ptr<DXWebViewDataSource> webViewDataSource() const override { return source; }
  void setDelegate(std::weak_ptr<DXWebChatDelegate> d) override {
    delegate = std::move(d);
    // Calls back into the controller from inside setDelegate, while the start is still running.
    // The lock is not checked, so the delegate must be alive at this point.
    if (showOnDelegate) delegate.lock()->navigateToChat();
  }
  void windowDidChangeKey(bool key) override { keyChanges.push_back(key); }
};

struct InformViewModel : DXWebChatInformUserViewModel {
  std::weak_ptr<DXWebChatInformUserDelegate> delegate;
  void setDelegate(std::weak_ptr<DXWebChatInformUserDelegate> d) override {
    delegate = std::move(d);
  }
};

struct StartupViewModel : DXWebChatStartupViewModel {
  std::weak_ptr<DXWebChatStartupDelegate> delegate;
  // Counts registrations; one new interaction is expected to register exactly once.
  int listening = 0;
  void setDelegate(std::weak_ptr<DXWebChatStartupDelegate> d) override { delegate = std::move(d); }
  void registerChatListener() override { ++listening; }
};

struct StartupFactory : DXWebChatStartupViewModelFactory {
  // Borrowed pointers: ownership leaves with the returned unique_ptr, so an entry is valid only
  // while the receiver keeps its view model.
  std::vector<StartupViewModel*> made;
  std::unique_ptr<DXWebChatStartupViewModel> newWebChatStartupViewModel() override {
    auto vm = std::make_unique<StartupViewModel>();
    // The raw pointer has to be noted before the return moves the unique_ptr out.
    made.push_back(vm.get());
    return vm;
  }
};

struct Picker : platform::ui::ViewController {
  // Built once and shared, so view() hands out the same object on each call.
  std::shared_ptr<platform::ui::View> content =
      std::make_shared<platform::ui::View>(platform::ui::Rect::make(0, 0, 300, 200));
  std::shared_ptr<platform::ui::View> view() const override { return content; }
};

struct InvitationFactory : DXInvitationSelectViewControllerFactory {
  bool returnPicker = true;
  SelectionCallback selection;
  // Weak, so the factory does not keep the picker alive and a test can see when its window lets it
  // go.
  std::weak_ptr<Picker> lastPicker;
  std::vector<DXAccountID> excluded;
  std::shared_ptr<platform::ui::ViewController> viewControllerForChatInvitationExcludedIds(
      SelectionCallback s, std::vector<DXAccountID> ids) override {
    // Both arguments are recorded before the null return, so a test can inspect them even when no
    // picker is made.
    selection = std::move(s);
    excluded = std::move(ids);
    if (!returnPicker) return nullptr;
    auto picker = std::make_shared<Picker>();
    lastPicker = picker;
    return picker;
  }
};

void drainMainQueue() { platform::dispatch::RunLoop::main().drainPending(); }

// Closes what a test left open, so each starts with no windows, panels or alerts.
void closeEverything() {
  // Pressing the first button dismisses the alert, which requires every alert to have at least one
  // button.
  for (const auto& alert : Alert::shownAlerts()) alert->buttons().front()->performClick();
  for (const auto& panel : OpenPanel::shownPanels()) panel->cancel();
  for (const auto& window : Window::windows()) window->close();
  // Must come last: closing a window leaves its controller alive until the next main-queue turn,
  // and this is the turn that frees it.
  drainMainQueue();
}

// Gives each test one live interaction and the startup view model behind it. Tests reach the
// framework through the delegates installed on the fakes, not through its internal classes.
class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    closeEverything();
    // A language the framework has no strings for: the English ones show.
    setenv("LANGUAGE", "fr_FR", 1);
    interaction = factory.newUserInteraction();
    ASSERT_TRUE(interaction);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use startup
    // without checking it.
    ASSERT_EQ(startupFactory->made.size(), 1u);
    // Not owned here; the framework received the unique_ptr, and the fixture keeps the interaction
    // for the length of the test.
    startup = startupFactory->made.back();
  }
  void TearDown() override { closeEverything(); }

  // One reported chat with both of its view models. It shares ownership of them and of the window,
  // so they can still be examined after the controller has gone.
  struct Started {
    std::shared_ptr<ChatViewModel> chat = std::make_shared<ChatViewModel>();
    std::shared_ptr<InformViewModel> inform = std::make_shared<InformViewModel>();
    std::shared_ptr<Window> window;
    // The temporary shared_ptr ends with the expression, so the reference is good only while the
    // framework keeps the controller. Do not call this once the chat has been closed and the queue
    // drained.
    DXWebChatDelegate& page() const { return *chat->delegate.lock(); }
  };
  // Reports a chat start as the host's chat service does; the window it opened, if any.
  Started start(std::function<void(ChatViewModel&)> prepare = {}) {
    Started s;
    // Runs before the report, because the framework reads the data source and sets the delegate
    // during the start.
    if (prepare) prepare(*s.chat);
    // A copy of the list, so it stays as it was while the start adds to the real one.
    const auto before = Window::windows();
    startup->delegate.lock()->chatDidStartWithWebChatViewModelInformUserViewModel(s.chat, s.inform);
    // The chat's window is the one missing from the earlier list: with one window open before and
    // two after, the second is taken. If nothing was opened, s.window stays null.
    for (const auto& w : Window::windows()) {
      if (std::find(before.begin(), before.end(), w) == before.end()) s.window = w;
    }
    return s;
  }

  std::shared_ptr<StartupFactory> startupFactory = std::make_shared<StartupFactory>();
  std::shared_ptr<Grabbing> grabbing = std::make_shared<Grabbing>();
  std::shared_ptr<InvitationFactory> invitations = std::make_shared<InvitationFactory>();
  // Must be declared after the three pointers it is built from, since members are initialised in
  // the order of declaration.
  DXWebChatStartupUserInteractionsFactory factory{startupFactory, grabbing, invitations};
  std::shared_ptr<DXUserInteractions> interaction;
  StartupViewModel* startup = nullptr;
};

// Searches depth first, starting with the view itself, and returns the first text field or null.
// The result is borrowed from the view tree.
const platform::ui::TextField* findLabel(const platform::ui::View& view) {
  if (auto* field = dynamic_cast<const platform::ui::TextField*>(&view)) return field;
  for (const auto& sub : view.subviews()) {
    if (auto* found = findLabel(*sub)) return found;
  }
  return nullptr;
}

TEST_F(Chat, EachStartOpensItsOwnWindowBehindTheOthers) {
  EXPECT_EQ(startup->listening, 1);
  auto first = start();
  auto second = start();
  // Stops here if either window is missing, as the loop below dereferences both.
  ASSERT_TRUE(first.window && second.window);
  EXPECT_NE(first.window, second.window);
  for (const auto* s : {&first, &second}) {
    EXPECT_GE(s->window->minSize().width, 490);
    EXPECT_GE(s->window->minSize().height, 450);
    EXPECT_TRUE(s->window->isVisible());
    // Visible but not key: a starting chat must not take the keyboard from the window in use.
    EXPECT_FALSE(s->window->isKeyWindow());
    // The title went through the framework's strings; the web view shows the chat's page.
    EXPECT_EQ(s->window->title(), "Chat");
    const auto* label = findLabel(*s->window->contentView());
    ASSERT_TRUE(label);
    EXPECT_EQ(label->stringValue(), "https://chat.test/room/1");
    EXPECT_FALSE(s->chat->delegate.expired());
    EXPECT_FALSE(s->inform->delegate.expired());
  }
  // Ordered to the back, not shown: not on the exclude-from-grab list yet.
  EXPECT_TRUE(grabbing->excluded.empty());
  // An independent interaction from the same factory.
  auto other = factory.newUserInteraction();
  EXPECT_NE(other, interaction);
  // Each interaction asks the factory for its own startup view model, hence two after the second
  // call.
  EXPECT_EQ(startupFactory->made.size(), 2u);
}

TEST_F(Chat, WithoutDataSourceNoWindow) {
  auto s = start([](ChatViewModel& chat) { chat.source = nullptr; });
  EXPECT_FALSE(s.window);
  // This holds for a delegate that was never set as well as for one whose controller was released,
  // so either way no controller is left.
  EXPECT_TRUE(s.chat->delegate.expired());
}

TEST_F(Chat, AWindowShownBeforeTheStartEndsIsNotReordered) {
  // The fake calls navigateToChat from setDelegate, so the window is shown in the middle of the
  // start.
  auto s = start([](ChatViewModel& chat) { chat.showOnDelegate = true; });
  ASSERT_TRUE(s.window);
  // If the start still sent the window to the back afterwards, it would lose the key state it had
  // just been given.
  EXPECT_TRUE(s.window->isKeyWindow());
  EXPECT_EQ(grabbing->excluded, std::set<std::int64_t>{s.window->windowNumber()});
}

TEST_F(Chat, ExcludedFromGrabbingFromShowUntilCloseThenTheControllerGoes) {
  auto s = start();
  ASSERT_TRUE(s.window);
  const auto number = s.window->windowNumber();
  s.page().navigateToChat();
  EXPECT_EQ(grabbing->excluded, std::set<std::int64_t>{number});
  EXPECT_TRUE(s.window->isKeyWindow());
  // Exactly one entry: showing the window must report the key change once.
  EXPECT_EQ(s.chat->keyChanges, std::vector<bool>{true});

  s.window->resignKey();
  ASSERT_FALSE(s.chat->keyChanges.empty());
  EXPECT_FALSE(s.chat->keyChanges.back());

  // Made key again so that the close happens on a window that is in front and in use.
  s.window->makeKeyAndOrderFront();
  s.page().closeChat();
  // The number leaves the list during the close itself, before the queue is drained.
  EXPECT_TRUE(grabbing->excluded.empty());
  EXPECT_EQ(s.chat->source->closes, 1);
  // Alive until the main queue's next turn, gone after it.
  EXPECT_FALSE(s.chat->delegate.expired());
  drainMainQueue();
  EXPECT_TRUE(s.chat->delegate.expired());
  EXPECT_TRUE(s.inform->delegate.expired());
  // The former window's events reach nothing now.
  const auto changes = s.chat->keyChanges;
  // The Started value still owns the window, so it can send events after its controller has gone;
  // the recorded changes must stay the same.
  s.window->resignKey();
  s.window->makeKeyAndOrderFront();
  EXPECT_EQ(s.chat->keyChanges, changes);
}

TEST_F(Chat, PageRequestsOnTheWindow) {
  auto s = start();
  ASSERT_TRUE(s.window);
  s.page().requestUserAttention();
  EXPECT_EQ(s.window->attentionRequests(), 1);
  // No visible effect.
  s.page().showPopupForAccountID(DXAccountID{7});
  s.page().playIncomingMessageReceivedSound();
  EXPECT_TRUE(Alert::shownAlerts().empty());
  EXPECT_TRUE(grabbing->excluded.empty());
  // Unlike navigateToChat, this raises the window without adding its number to the grab list.
  s.page().bringWindowToFront();
  EXPECT_TRUE(s.window->isVisible());
  EXPECT_TRUE(grabbing->excluded.empty());
}

class ChatFiles : public Chat {
 protected:
  platform::testing::TempRoot root;
  // Writes a PNG of one colour in the given size and returns its path. It uses EXPECT because
  // ASSERT needs a function returning void, so a failed write is reported but the path still comes
  // back.
  std::string image(const std::string& name, int w, int h) {
    platform::ui::Canvas canvas(w, h);
    canvas.fill(platform::ui::Rect::make(0, 0, w, h), platform::ui::Color{0.2, 0.4, 0.8, 1});
    const auto path = root.path("/" + name).string();
    EXPECT_TRUE(canvas.writePNG(path));
    return path;
  }
};

TEST_F(ChatFiles, FilesToSendComeFromASheetAndACancelCallsNothing) {
  auto s = start();
  const auto a = root.writeFile("/a.txt", "a").string();
  const auto b = root.writeFile("/b.txt", "b").string();
  int calls = 0;
  std::vector<std::string> sent;
  // Both requests get this same callback, so calls adds up over the cancelled panel and the
  // accepted one.
  auto callback = [&](std::vector<std::string> urls) {
    ++calls;
    sent = std::move(urls);
  };
  s.page().selectFilesToSendWithResponseCallback(callback);
  auto panels = OpenPanel::shownPanels();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0]->sheetParent(), s.window);
  EXPECT_FALSE(panels[0]->canChooseDirectories());
  panels[0]->cancel();
  EXPECT_EQ(calls, 0);

  s.page().selectFilesToSendWithResponseCallback(callback);
  panels = OpenPanel::shownPanels();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_FALSE(panels[0]->choose({root.root().string()}));  // a folder is refused
  // The refused folder left the panel open, so the same panel can be answered again. Giving b
  // before a shows that the chosen order is kept and not sorted.
  ASSERT_TRUE(panels[0]->choose({b, a}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sent, (std::vector<std::string>{b, a}));
}

TEST_F(ChatFiles, AttachedFilesGiveOneCallbackEachWithPNGForImages) {
  auto s = start();
  const auto wide = image("wide.png", 600, 300);
  const auto small = image("small.png", 100, 100);
  const auto text = root.writeFile("/notes.txt", "not an image").string();
  // Keyed by path because the test does not rely on the order of the callbacks. An empty optional
  // means that the file came without a PNG.
  std::map<std::string, std::optional<std::vector<std::uint8_t>>> results;
  int calls = 0;
  s.page().selectFilesToAttachWithResponseCallback(
      [&](std::string url, std::optional<std::vector<std::uint8_t>> png) {
        ++calls;
        results[url] = std::move(png);
      });
  auto panels = OpenPanel::shownPanels();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_FALSE(panels[0]->sheetParent());  // always on its own
  ASSERT_TRUE(panels[0]->choose({wide, text, small}));
  // The thumbnails arrive on the main queue.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
  // Runs the main queue in slices of 100 ms until three callbacks have arrived. The 30 second
  // limit turns a lost callback into a failure instead of a hang.
  while (calls < 3 && std::chrono::system_clock::now() < deadline)
    platform::dispatch::RunLoop::main().runUntil(
        std::chrono::system_clock::now() + std::chrono::milliseconds(100), false);
  ASSERT_EQ(calls, 3);
  // Three calls with three different keys mean one callback for each file. This must be checked
  // before the lookups, since operator[] would add an empty entry for a missing file and the text
  // check would then pass wrongly.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[text].has_value());
  ASSERT_TRUE(results[wide].has_value());
  ASSERT_TRUE(results[small].has_value());
  auto wideImage = platform::ui::Image::fromPNGData(*results[wide]);
  auto smallImage = platform::ui::Image::fromPNGData(*results[small]);
  ASSERT_TRUE(wideImage && smallImage);
  // The longer side shrinks to 256 and the other keeps the proportion: 600 by 300 becomes 256 by
  // 300 * 256 / 600 = 128.
  EXPECT_EQ(wideImage->size().width, 256);
  EXPECT_EQ(wideImage->size().height, 128);
  EXPECT_EQ(smallImage->size().width, 100);  // never enlarged

  // A cancelled attach panel calls nothing.
  s.page().selectFilesToAttachWithResponseCallback([&](auto, auto) { ++calls; });
  OpenPanel::shownPanels().at(0)->cancel();
  drainMainQueue();
  EXPECT_EQ(calls, 3);
}

TEST_F(Chat, InvitationPassesOnTheSelectedAccountsOnly) {
  auto s = start();
  std::vector<std::vector<DXAccountID>> answers;
  // Already counts the chat's own window, so the picker should make it one more.
  const auto before = Window::windows().size();
  s.page().inviteContactToChatWithExcludedIdsResponseCallback(
      {DXAccountID{1}}, [&](std::vector<DXAccountID> ids) { answers.push_back(std::move(ids)); });
  EXPECT_EQ(invitations->excluded, std::vector<DXAccountID>{DXAccountID{1}});
  ASSERT_EQ(Window::windows().size(), before + 1);
  // Takes the last window in the list as the new one.
  auto picker = Window::windows().back();
  EXPECT_TRUE(picker->isVisible());
  // Gives two accounts, one contact and one computer; only accounts 2 and 3 may reach the page's
  // callback.
  invitations->selection({DXAccountID{2}, DXAccountID{3}}, {DXPLContactID{4}}, {DXPLComputerID{5}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (std::vector<DXAccountID>{DXAccountID{2}, DXAccountID{3}}));
  // The picker's window lives by itself until it closes.
  drainMainQueue();
  // Checked after a drain, so a picker whose release was merely postponed would already be gone.
  EXPECT_FALSE(invitations->lastPicker.expired());
  picker->close();
  drainMainQueue();
  EXPECT_TRUE(invitations->lastPicker.expired());

  // No picker: nothing shows and nothing answers.
  invitations->returnPicker = false;
  s.page().inviteContactToChatWithExcludedIdsResponseCallback({},
                                                              [&](auto) { answers.push_back({}); });
  EXPECT_EQ(Window::windows().size(), before);
  // Still the one answer from the first invitation, as this callback would have added an empty
  // list.
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(Chat, ErrorsShowTheirTitleAndMessage) {
  auto s = start();
  auto& inform = *s.inform->delegate.lock();
  // Reports one error and returns the title and message of the newest alert, or two empty strings
  // if none is shown.
  auto shown = [&](std::int64_t raw, std::int64_t number) -> std::pair<std::string, std::string> {
    inform.handleErrorWithErrorWithNumber(raw, number);
    auto alerts = Alert::shownAlerts();
    if (alerts.empty()) return {};
    std::pair<std::string, std::string> texts{alerts.back()->messageText(),
                                              alerts.back()->informativeText()};
    // Dismisses the alerts so the next call starts with none; otherwise an error that shows
    // nothing would return the texts of the one before.
    for (const auto& alert : alerts) alert->buttons().front()->performClick();
    return texts;
  };
  // The raw value picks the texts and the number fills in those that mention one: raw 2 with 10
  // gives a limit of 10 members. Raw 3 with -2 shows that a negative number is printed as it is,
  // and raw 5 gives the same text for 0 and 99.
  struct Case {
    std::int64_t raw, number;
    std::string title, message;
  } cases[] = {
      {0, 5, "Error", "You cannot chat with your own account."},
      {1, 5, "Device offline", "You cannot chat with a device that is offline."},
      {2, 10, "Chat", "This chat has reached its limit of 10 members."},
      {3, -2, "Chat", "-2 more members can join this chat."},
      {4, 5, "Error", "Select at least one contact to chat with."},
      {5, 0, "Chat", "You can only chat with contacts in your partner list."},
      {5, 99, "Chat", "You can only chat with contacts in your partner list."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.raw, c.number), std::make_pair(c.title, c.message)) << c.raw;
  }
  // Outside the enumeration: nothing is shown, and the log says why.
  {
    platform::log::CaptureSink capture;
    // Covers one value below the known range of 0 to 5, the first one above it and one far above.
    for (std::int64_t raw : {-1, 6, 1000})
      EXPECT_EQ(shown(raw, 1), std::make_pair(std::string(), std::string()));
    EXPECT_TRUE(capture.contains("Chat error with unknown raw value 6 ignored"));
  }
  // The handler on its own (as a host may call it) shows the same.
  DXWebChatInformUserErrorHandler().handleError(2, 3);
  // Must hold before element 0 is read. The alert left open here is dismissed by TearDown.
  ASSERT_EQ(Alert::shownAlerts().size(), 1u);
  EXPECT_EQ(Alert::shownAlerts()[0]->informativeText(),
            "This chat has reached its limit of 3 members.");
}

}  // namespace
