// The chat when the framework has no window description: no window, and what the page asks still
// works where it needs none.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/testing/TempRoot.h"
#include "platform/ui/OpenPanel.h"
#include "platform/ui/Window.h"
#include "remotesession/DXUIChat/DXWebChatStartupUserInteractionsFactory.h"

namespace {

// Records every add, repeats included; the test expects none at all, so removals need no record.
struct Grabbing : DXGrabbing {
  std::vector<std::int64_t> added;
  void addWindowNumberToExcludeFromGrabList(std::int64_t n) override { added.push_back(n); }
  void removeWindowNumberFromExcludeFromGrabList(std::int64_t) override {}
};
// Implements only the address, as the interface does not require windowWillClose.
struct DataSource : DXWebViewDataSource {
  std::string pageAddress() const override { return "https://chat.test/"; }
};
struct ChatViewModel : DXWebChatViewModel {
  std::shared_ptr<DataSource> source = std::make_shared<DataSource>();
  std::weak_ptr<DXWebChatDelegate> delegate;
  std::shared_ptr<DXWebViewDataSource> webViewDataSource() const override { return source; }
  void setDelegate(std::weak_ptr<DXWebChatDelegate> d) override { delegate = std::move(d); }
  void windowDidChangeKey(bool) override {}
};
// Discards the delegate, since no error is reported in this test.
struct InformViewModel : DXWebChatInformUserViewModel {
  void setDelegate(std::weak_ptr<DXWebChatInformUserDelegate>) override {}
};
struct StartupViewModel : DXWebChatStartupViewModel {
  std::weak_ptr<DXWebChatStartupDelegate> delegate;
  void setDelegate(std::weak_ptr<DXWebChatStartupDelegate> d) override { delegate = std::move(d); }
  void registerChatListener() override {}
};
struct StartupFactory : DXWebChatStartupViewModelFactory {
  // Borrowed: the unique_ptr goes to the framework, so this is valid only while the framework
  // keeps the view model.
  StartupViewModel* last = nullptr;
  std::unique_ptr<DXWebChatStartupViewModel> newWebChatStartupViewModel() override {
    auto vm = std::make_unique<StartupViewModel>();
    last = vm.get();
    return vm;
  }
};

TEST(ChatWithoutWindow, TheSendPanelStandsAloneAndNothingIsExcluded) {
  // The framework loaded is the copy without "DXWebChatWindow".
  std::ifstream maps("/proc/self/maps");
  std::string line, loaded;
  while (std::getline(maps, line)) {
    // Looks for the library among the process's memory mappings, which Linux lists with their file
    // paths. The last match is kept; with no match, loaded stays empty and the next check fails.
    if (line.find("/libDXUIChat.so") != std::string::npos) loaded = line;
  }
  // Fatal, because with the ordinary copy of the framework everything below would test the wrong
  // setup.
  ASSERT_NE(loaded.find("/NoWindow/DXUIChat.framework/"), std::string::npos) << loaded;

  auto startupFactory = std::make_shared<StartupFactory>();
  auto grabbing = std::make_shared<Grabbing>();
  // The third argument, the invitation factory, is left out, which matters for the invitation
  // request near the end.
  DXWebChatStartupUserInteractionsFactory factory(startupFactory, grabbing);
  auto interaction = factory.newUserInteraction();
  auto chat = std::make_shared<ChatViewModel>();
  startupFactory->last->delegate.lock()->chatDidStartWithWebChatViewModelInformUserViewModel(
      chat, std::make_shared<InformViewModel>());
  EXPECT_TRUE(platform::ui::Window::windows().empty());
  // The controller lives on without a window and still serves the page.
  auto page = chat->delegate.lock();
  // Nothing but the chat's delegate shows that a controller exists here, since there is no window
  // to look for.
  ASSERT_TRUE(page);
  // These three requests concern the window and must pass without effect or crash when there is
  // none.
  page->navigateToChat();
  page->requestUserAttention();
  page->bringWindowToFront();
  EXPECT_TRUE(grabbing->added.empty());
  EXPECT_TRUE(platform::ui::Window::windows().empty());

  platform::testing::TempRoot root;
  const auto file = root.writeFile("/a.txt", "a").string();
  std::vector<std::string> sent;
  page->selectFilesToSendWithResponseCallback([&](std::vector<std::string> urls) { sent = urls; });
  auto panels = platform::ui::OpenPanel::shownPanels();
  ASSERT_EQ(panels.size(), 1u);
  // The panel has no window to attach to, so it opens on its own instead of the request being
  // dropped.
  EXPECT_FALSE(panels[0]->sheetParent());
  ASSERT_TRUE(panels[0]->choose({file}));
  EXPECT_EQ(sent, std::vector<std::string>{file});
  // The inviting needs a factory; there is none, so nothing happens.
  page->inviteContactToChatWithExcludedIdsResponseCallback({}, [](auto) { FAIL(); });
  EXPECT_TRUE(platform::ui::Window::windows().empty());

  // Closing the chat lets the windowless controller go, one main-queue turn later.
  page->closeChat();
  // The test's own shared_ptr has to go first, or it would keep the controller alive and the last
  // check would fail.
  page.reset();
  // Still alive although the test has let go: the release waits in the main queue until the drain
  // below.
  EXPECT_FALSE(chat->delegate.expired());
  platform::dispatch::RunLoop::main().drainPending();
  EXPECT_TRUE(chat->delegate.expired());
}

}  // namespace
