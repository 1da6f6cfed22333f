/*
 * Gives each controller its window, either handed to the constructor or built from a property list
 * on the first call of window(). That call also registers an observer, which passes the window's
 * events to the controller's virtual methods, and then runs windowDidLoad(). The observer holds
 * the controller weakly, so a window never keeps its controller alive; setInstance() is the way to
 * do that, and the container controller clears it after closing. Free functions translate a
 * window's texts and place subviews.
 */
#include "standins/remotesession/DXCoreUI/DXCoreUI.h"

#include "platform/dispatch/Queue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Controls.h"

using platform::ui::Window;

namespace {

// A missing key, a value that is not a number, and zero or a negative number all give the
// fallback: a Width of -5 becomes 480.
double number(const platform::foundation::Value& plist, const char* key, double fallback) {
  const auto* value = plist.objectForKey(key);
  if (!value) return fallback;
  const auto d = value->asDouble();
  return d && *d > 0 ? *d : fallback;
}

std::shared_ptr<Window> loadDescription(const platform::foundation::Bundle& bundle,
                                        const std::string& name) {
  const auto path = bundle.pathForResource(name, "window");
  if (!path) return nullptr;
  const auto plist = platform::foundation::readPropertyListFile(*path);
  if (!plist || !plist->isDictionary()) return nullptr;
  std::string title;
  if (const auto* value = plist->objectForKey("Title"); value && value->isString())
    title = *value->asString();
  const double width = number(*plist, "Width", 480);
  const double height = number(*plist, "Height", 360);
  auto window =
      std::make_shared<Window>(platform::ui::Rect::make(0, 0, width, height), std::move(title));
  window->setMinSize({number(*plist, "MinWidth", 0), number(*plist, "MinHeight", 0)});
  window->setContentView(
      std::make_shared<platform::ui::View>(platform::ui::Rect::make(0, 0, width, height)));
  return window;
}

// Walks the view tree depth first. Empty texts are skipped, so `translate` is not asked for a
// translation of "".
void translateView(platform::ui::View& view,
                   const std::function<std::string(const std::string&)>& translate) {
  if (auto* field = dynamic_cast<platform::ui::TextField*>(&view);
      field && !field->stringValue().empty()) {
    field->setStringValue(translate(field->stringValue()));
  } else if (auto* button = dynamic_cast<platform::ui::Button*>(&view);
             button && !button->title().empty()) {
    button->setTitle(translate(button->title()));
  }
  for (const auto& subview : view.subviews()) translateView(*subview, translate);
}

}  // namespace

DXWindowController::DXWindowController(std::shared_ptr<Window> window)
    : window_(std::move(window)) {}

DXWindowController::~DXWindowController() {
  if (window_ && observer_) window_->removeObserver(observer_);
}

// weak_from_this() works only once a shared_ptr owns the controller, which is not yet so in the
// constructor; that is why window() attaches on first use.
void DXWindowController::attach() {
  // The controller is the window's delegate as long as it lives.
  std::weak_ptr<DXWindowController> weak = weak_from_this();
  observer_ = window_->addObserver([weak](Window& window, platform::ui::WindowEvent event) {
    // The lock keeps the controller alive until the handler returns, even if the handler drops the
    // last other reference.
    auto self = weak.lock();
    if (!self) return;
    switch (event) {
      case platform::ui::WindowEvent::DidBecomeKey:
        self->windowDidBecomeKey(window);
        break;
      case platform::ui::WindowEvent::DidResignKey:
        self->windowDidResignKey(window);
        break;
      case platform::ui::WindowEvent::WillClose:
        self->windowWillClose(window);
        break;
    }
  });
}

std::shared_ptr<Window> DXWindowController::window() {
  // A window given to the constructor gets its observer here. As observer_ is set before
  // windowDidLoad() runs, an override may call window() again without starting a second load.
  if (window_ && !observer_) {
    attach();
    windowDidLoad();
  }
  if (window_ || loadTried_) return window_;
  // Set before the attempt, so a failed load is not repeated: later calls return nullptr straight
  // away.
  loadTried_ = true;
  const std::string name = windowNibName();
  const auto bundle = windowNibBundle();
  if (name.empty() || !bundle) return nullptr;
  window_ = loadDescription(*bundle, name);
  if (!window_) return nullptr;
  attach();
  windowDidLoad();
  return window_;
}

void DXWindowController::showWindow(const void* /*sender*/) {
  if (auto w = window()) w->makeKeyAndOrderFront();
}

void DXWindowController::close() {
  // Going through window() attaches the observer first, so windowWillClose() is heard even if
  // nobody asked for the window before.
  if (auto w = window()) w->close();
}

DXViewContainerWindowController::DXViewContainerWindowController(
    std::shared_ptr<Window> window, std::shared_ptr<platform::ui::ViewController> viewController)
    : DXWindowController(std::move(window)), vc_(std::move(viewController)) {}

std::shared_ptr<DXViewContainerWindowController>
DXViewContainerWindowController::initWithViewController(
    std::shared_ptr<platform::ui::ViewController> viewController) {
  if (!viewController) return nullptr;
  auto view = viewController->view();
  if (!view) return nullptr;
  const auto size = view->frame().size;
  // Each side falls back on its own: a view of 300 x 0 gets a window of 300 x 360.
  auto window = std::make_shared<Window>(platform::ui::Rect::make(
      0, 0, size.width > 0 ? size.width : 480, size.height > 0 ? size.height : 360));
  window->setContentView(view);
  return std::make_shared<DXViewContainerWindowController>(std::move(window),
                                                           std::move(viewController));
}

void DXViewContainerWindowController::windowWillClose(Window& /*window*/) {
  std::weak_ptr<DXWindowController> weak = weak_from_this();
  // Clearing the reference may destroy the controller, so it waits until the close event has been
  // delivered. The weak pointer keeps the queued block from prolonging its life.
  platform::dispatch::Queue::main()->async([weak] {
    if (auto self = weak.lock()) self->setInstance(nullptr);
  });
}

void translateStringsWithTranslationCallback(
    Window& window, const std::function<std::string(const std::string&)>& translate) {
  if (!translate) return;
  if (!window.title().empty()) window.setTitle(translate(window.title()));
  if (auto content = window.contentView()) translateView(*content, translate);
}

// The frame is set once, from the container's bounds at the time of the call; a null subview is
// ignored.
void embedSubview(platform::ui::View& container, std::shared_ptr<platform::ui::View> subview) {
  if (!subview) return;
  subview->setFrame(container.bounds());
  container.addSubview(std::move(subview));
}
