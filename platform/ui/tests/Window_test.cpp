// Windows, views, alerts and sheets without a display: tests answer through the buttons' calls.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/testing/TempRoot.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Controls.h"
#include "platform/ui/OpenPanel.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {

// The smallest observable object: one string under the key "title", for the binding test to
// follow.
class Model : public platform::foundation::KeyValueObservable {
 public:
  std::string title() const { return title_; }
  void setTitle(std::string title) {
    // Stored before the notification, because observers read title() when they are told of the
    // change.
    title_ = std::move(title);
    didChangeValueForKey("title");
  }

 private:
  std::string title_ = "first";
};

TEST(Alert, ButtonsAnswerFromThousandAndTheAlertEndsOnce) {
  auto parent = std::make_shared<Window>(Rect::make(0, 0, 300, 200), "Installer");
  parent->makeKeyAndOrderFront();
  std::vector<long> responses;
  {
    auto alert = Alert::make();
    alert->setMessageText("The system does not meet the requirements.");
    alert->addButtonWithTitle("OK");
    alert->addButtonWithTitle("Cancel");
    alert->beginSheetModalForWindow(parent, [&](long r) { responses.push_back(r); });
  }  // the shown alert keeps itself alive
  // Taken from the parent, as the test's own pointer to the alert went with the block above.
  // Holding the sheet lets its views be searched.
  auto sheet = parent->attachedSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isKeyWindow());
  EXPECT_FALSE(parent->isKeyWindow());
  // The sheet's second button, found in the sheet's own views.
  std::shared_ptr<Button> cancel;
  for (const auto& v : sheet->contentView()->subviews()) {
    if (auto b = std::dynamic_pointer_cast<Button>(v); b && b->title() == "Cancel") cancel = b;
  }
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->tag(), Alert::SecondButtonReturn);
  EXPECT_TRUE(cancel->performClick());
  // The test's pointer keeps the button alive after the alert has ended, so a second click is
  // possible and must not add a response.
  cancel->performClick();  // the alert is gone: nothing more happens
  // Cancel was added second, so its tag and the response are both 1001. One entry shows that the
  // handler ran once for two clicks.
  EXPECT_EQ(responses, (std::vector<long>{1001}));
  EXPECT_EQ(parent->attachedSheet(), nullptr);
  EXPECT_TRUE(parent->isKeyWindow());
  // The list of windows is shared by the whole process and a later test expects it to be empty, so
  // each test closes what it put on screen.
  parent->close();
}

// With a null parent the alert appears in a window of its own, which must disappear once a button
// has answered.
TEST(Alert, StandsAloneWithoutWindowAndAClickOnTheButtonAreaAnswers) {
  long response = 0;
  auto alert = Alert::make();
  alert->setMessageText("Message");
  alert->setInformativeText("Informative");
  const auto ok = alert->addButtonWithTitle("OK");
  alert->beginSheetModalForWindow(nullptr, [&](long r) { response = r; });
  auto window = alert->window();
  EXPECT_TRUE(window->isVisible());
  // The first button added answers to the Return key without being told to.
  EXPECT_EQ(ok->keyEquivalent(), "\r");
  // A press inside the button, as the pointer would give it.
  const Rect f = ok->frame();
  // Goes through the window's hit testing instead of performClick, so it also checks that the
  // button lies where its frame says. Three points in from the corner is inside the button.
  window->clickAt({f.minX() + 3, f.minY() + 3});
  EXPECT_EQ(response, Alert::FirstButtonReturn);
  EXPECT_FALSE(window->isVisible());
}

TEST(Window, SheetsQueueAndCloseReportsOnce) {
  auto parent = std::make_shared<Window>();
  auto first = std::make_shared<Window>();
  auto second = std::make_shared<Window>();
  // Each handler adds its own offset, 0, 10 or 20, so one list shows which sheet ended, with which
  // response and in what order.
  std::vector<long> ended;
  parent->makeKeyAndOrderFront();
  parent->beginSheet(first, [&](long r) { ended.push_back(r); });
  // A window shows one sheet at a time. The second waits, invisible, until the first has ended.
  parent->beginSheet(second, [&](long r) { ended.push_back(10 + r); });
  EXPECT_EQ(parent->attachedSheet(), first);
  EXPECT_FALSE(second->isVisible());
  auto third = std::make_shared<Window>();
  parent->beginSheet(third, [&](long r) { ended.push_back(20 + r); });
  parent->endSheet(*second, 5);  // still waiting: leaves the queue unseen
  // 15 is the second sheet's offset of 10 plus its response 5: a waiting sheet still gets its
  // handler called when it is ended.
  EXPECT_EQ(ended, (std::vector<long>{15}));
  EXPECT_FALSE(second->isVisible());
  EXPECT_EQ(parent->attachedSheet(), first);
  // Ending the visible sheet brings up the next one waiting. That is the third, since the second
  // has already left the queue.
  parent->endSheet(*first, Window::ModalResponseOK);
  EXPECT_EQ(parent->attachedSheet(), third);
  EXPECT_TRUE(third->isVisible());
  third->close();  // closing a sheet ends it with cancel
  // The entries are second with 5, first with OK as 1, and third with 20 plus a cancel response of
  // 0.
  EXPECT_EQ(ended, (std::vector<long>{15, 1, 20}));
  EXPECT_EQ(parent->attachedSheet(), nullptr);

  std::vector<WindowEvent> events;
  // Added after the sheets are done, so the list holds nothing but the events of closing.
  parent->addObserver([&](Window&, WindowEvent e) { events.push_back(e); });
  parent->close();
  parent->close();
  // The window announces its closing before it gives up the key state, and the second close adds
  // no events.
  EXPECT_EQ(events, (std::vector<WindowEvent>{WindowEvent::WillClose, WindowEvent::DidResignKey}));
  EXPECT_TRUE(Window::windows().empty());
}

TEST(OpenPanel, ChoosesExistingFilesAsAllowedOrCancels) {
  platform::testing::TempRoot root;
  const auto a = (root.root() / "a.png").string(), b = (root.root() / "b.txt").string();
  const auto folder = root.root().string();
  // The temporary stream closes at the end of the statement, so both files exist before the panel
  // is asked to choose them.
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  auto parent = std::make_shared<Window>();
  std::vector<long> responses;
  auto panel = OpenPanel::make();
  panel->setAllowsMultipleSelection(false);
  panel->beginSheetModalForWindow(parent, [&](long r) { responses.push_back(r); });
  EXPECT_EQ(panel->sheetParent(), parent);
  // A refused choice leaves the panel open and its handler uncalled, which is why the same panel
  // can be tried again and responses is still empty below.
  EXPECT_FALSE(panel->choose({a, b}));    // one only
  EXPECT_FALSE(panel->choose({folder}));  // no folders
  EXPECT_FALSE(panel->choose({a + ".missing"}));
  EXPECT_TRUE(responses.empty());
  panel->setAllowsMultipleSelection(true);
  EXPECT_TRUE(panel->choose({b, a}));
  // The chosen files come back in the order given, not sorted.
  EXPECT_EQ(panel->URLs(), (std::vector<std::string>{b, a}));
  EXPECT_TRUE(OpenPanel::shownPanels().empty());
  // The same panel is shown a second time, now without a parent, and takes a new handler.
  panel->begin([&](long r) { responses.push_back(r); });
  EXPECT_EQ(panel->sheetParent(), nullptr);
  EXPECT_EQ(OpenPanel::shownPanels(), (std::vector<std::shared_ptr<OpenPanel>>{panel}));
  panel->cancel();
  EXPECT_TRUE(OpenPanel::shownPanels().empty());
  // The panel is already closed, so this adds no third response.
  panel->cancel();
  EXPECT_EQ(responses, (std::vector<long>{Window::ModalResponseOK, Window::ModalResponseCancel}));
  // Cancelling also drops the files from the earlier successful choice.
  EXPECT_TRUE(panel->URLs().empty());
}

TEST(Window, NumbersAreUniqueAndOrderBackLeavesTheKeyWindow) {
  auto front = std::make_shared<Window>();
  auto back = std::make_shared<Window>();
  EXPECT_NE(front->windowNumber(), back->windowNumber());
  front->makeKeyAndOrderFront();
  back->orderBack();
  EXPECT_TRUE(back->isVisible());
  EXPECT_FALSE(back->isKeyWindow());
  EXPECT_TRUE(front->isKeyWindow());
  // windows() starts with the rearmost window, so one that was ordered back comes first.
  EXPECT_EQ(Window::windows().front(), back);
  front->close();
  back->close();
}

TEST(View, BindingFollowsTheModelAndEndsWithTheView) {
  auto model = std::make_unique<Model>();
  auto label = std::make_shared<TextField>(Rect::make(0, 0, 100, 20));
  // The action captures plain pointers. A shared pointer to the label inside the label's own
  // binding could keep the label alive for good.
  label->bind(*model, "title",
              [l = label.get(), m = model.get()] { l->setStringValue(m->title()); });
  // No change has been made yet: bind runs the action once by itself to show the current value.
  EXPECT_EQ(label->stringValue(), "first");
  model->setTitle("second");
  EXPECT_EQ(label->stringValue(), "second");
  // A change made on another thread reaches the view on the main queue.
  std::thread([&] { model->setTitle("third"); }).join();
  EXPECT_EQ(label->stringValue(), "second");
  platform::dispatch::RunLoop::main().drainPending();
  EXPECT_EQ(label->stringValue(), "third");
  // The view goes first: later changes reach nothing; the model goes first: harmless.
  auto other = std::make_shared<TextField>();
  int calls = 0;
  other->bind(*model, "title", [&] { ++calls; });
  other.reset();
  model->setTitle("fourth");
  // The one call is the first run made by bind. The change to "fourth" comes after the view is
  // gone and adds none.
  EXPECT_EQ(calls, 1);
  // The label is still bound here, so its own end afterwards has to cope with a model that no
  // longer exists.
  model.reset();
  label.reset();
}

TEST(View, HiddenAndTranslucentViewsDrawAccordingly) {
  class Fill : public View {
   public:
    using View::View;
    // Paints the whole view in opaque black, so the alpha of a pixel shows whether and how
    // strongly the view was drawn.
    void drawRect(Canvas& c, const Rect&) override { c.fill(bounds(), Color::black()); }
  };
  // Three tiles, each 10 wide, cover x from 0 to 30. The samples at 5, 15 and 25 hit the middle of
  // the plain, the hidden and the translucent tile.
  auto root = std::make_shared<View>(Rect::make(0, 0, 30, 10));
  auto a = std::make_shared<Fill>(Rect::make(0, 0, 10, 10));
  auto b = std::make_shared<Fill>(Rect::make(10, 0, 10, 10));
  auto c = std::make_shared<Fill>(Rect::make(20, 0, 10, 10));
  root->addSubview(a);
  root->addSubview(b);
  root->addSubview(c);
  b->setHidden(true);
  c->setAlphaValue(0.5);
  const auto canvas = root->render();
  EXPECT_EQ(canvas->pixel(5, 5).alpha, 255);
  EXPECT_EQ(canvas->pixel(15, 5).alpha, 0);
  // Half of 255 is 127.5, so the tolerance of 1 accepts rounding either way.
  EXPECT_NEAR(canvas->pixel(25, 5).alpha, 128, 1);
  EXPECT_EQ(root->hitTest({15, 5}), root);  // a hidden view takes no clicks
  EXPECT_EQ(root->hitTest({5, 5}), a);
}

TEST(Application, HeadlessRunServesTheMainQueueUntilStopped) {
  ASSERT_FALSE(Application::hasDisplay());
  // The stop is sent through a global queue back to the main queue, so it can take effect only
  // when run() serves the main queue.
  platform::dispatch::Queue::global()->async(
      [] { platform::dispatch::Queue::main()->async([] { Application::stop(); }); });
  auto port = platform::dispatch::RunLoop::main().addPort();
  Application::run();
  // Reaching this line is the check: run() has returned.
  SUCCEED();
}

}  // namespace
}  // namespace platform::ui

namespace platform::ui {
namespace {

TEST(TextView, LinkedRunsAreDrawnAsLinksAndAPressOnOneReportsIt) {
  platform::foundation::AttributedString text("Further information is available in ");
  platform::foundation::AttributedStringAttributes link;
  link.link = "https://kb.example.test/kb/de-de/123";
  text.append("KB 123", link);
  text.append(" & more.");
  // Only the linked run gets a span. Plain text goes in as it is, except that "&" must be escaped
  // for the markup to stay valid.
  EXPECT_EQ(
      markupFromAttributedString(text),
      "Further information is available in <span foreground=\"#0068DA\" underline=\"single\">KB "
      "123</span> &amp; more.");
  TextView view(Rect::make(0, 0, 600, 20));
  view.setAttributedString(text);
  std::vector<std::string> opened;
  view.setLinkHandler([&](const std::string& l) { opened.push_back(l); });
  // Measures the text before the link in the view's own font, so the press lands on the link
  // whichever font is installed.
  const double before = measureText({"Further information is available in ", view.font(),
                                     Color::black(), TextLayout::Align::Left},
                                    0)
                            .width;
  view.mouseDown({before + 4, 8});  // on the link
  view.mouseDown({2, 8});           // on plain text
  view.mouseDown({590, 8});         // beside the text
  // One entry for three presses: the two beside the link report nothing.
  EXPECT_EQ(opened, (std::vector<std::string>{*link.link}));
}

}  // namespace
}  // namespace platform::ui

namespace platform::ui {
namespace {

TEST(Alert, ErrorPresentationShowsTitleAndSuggestionAndIsFoundByTests) {
  using platform::foundation::Error;
  using platform::foundation::Value;
  // The description becomes the alert's message and the recovery suggestion its informative text.
  const Error error("DXWebChatInformUserErrorInternal", 1,
                    {{platform::foundation::NSLocalizedDescriptionKey, Value(std::string("Error"))},
                     {platform::foundation::NSLocalizedRecoverySuggestionErrorKey,
                      Value(std::string("The partner is offline."))}});
  long response = 0;
  Alert::presentError(error, [&](long r) { response = r; });
  // presentError makes the alert itself and hands none back, so the test finds it in the list of
  // shown alerts.
  const auto shown = Alert::shownAlerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]->messageText(), "Error");
  EXPECT_EQ(shown[0]->informativeText(), "The partner is offline.");
  // The error names no buttons of its own, and the alert falls back to a single OK.
  ASSERT_EQ(shown[0]->buttons().size(), 1u);
  EXPECT_EQ(shown[0]->buttons()[0]->title(), "OK");
  shown[0]->buttons()[0]->performClick();
  EXPECT_EQ(response, Alert::FirstButtonReturn);
  EXPECT_TRUE(Alert::shownAlerts().empty());
}

}  // namespace
}  // namespace platform::ui
