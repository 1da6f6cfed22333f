#include "platform/ui/Window.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "platform/ui/Application.h"

namespace platform::ui {

namespace {

// The window system keeps shown windows alive, as it does on other platforms.
std::vector<std::shared_ptr<Window>>& shownWindows() {
  static auto* windows = new std::vector<std::shared_ptr<Window>>();
  return *windows;
}

Window* keyWindow = nullptr;

}  // namespace

struct Window::Native {
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
};

Window::Window(Rect contentRect, std::string title)
    : title_(std::move(title)),
      frame_(contentRect),
      content_(std::make_shared<View>(Rect{{0, 0}, contentRect.size})) {
  content_->setWindow(this);
}

Window::~Window() {
  if (keyWindow == this) keyWindow = nullptr;
  content_->setWindow(nullptr);
  hideNative();
}

void Window::setTitle(std::string title) {
  title_ = std::move(title);
  if (native_) gtk_window_set_title(GTK_WINDOW(native_->window), title_.c_str());
}

void Window::setFrame(const Rect& frame) {
  frame_ = frame;
  content_->setFrame(Rect{{0, 0}, frame.size});
  if (native_) {
    gtk_widget_set_size_request(native_->area, static_cast<int>(frame.width()),
                                static_cast<int>(frame.height()));
  }
}

void Window::setContentView(std::shared_ptr<View> view) {
  if (!view) view = std::make_shared<View>();
  content_->setWindow(nullptr);
  content_ = std::move(view);
  content_->removeFromSuperview();
  content_->setFrame(Rect{{0, 0}, frame_.size});
  content_->setWindow(this);
  contentNeedsDisplay();
}

void Window::makeKeyAndOrderFront() {
  if (closed_) return;
  orderFront();
  if (keyWindow == this) return;
  if (keyWindow) keyWindow->resignKey();
  keyWindow = this;
  key_ = true;
  post(WindowEvent::DidBecomeKey);
}

void Window::orderFront() {
  if (closed_) return;
  if (!visible_) {
    visible_ = true;
    shownWindows().push_back(shared_from_this());
    showNative();
  }
}

void Window::orderOut() {
  if (!visible_) return;
  visible_ = false;
  resignKey();
  if (native_) gtk_widget_set_visible(native_->window, FALSE);
  auto self = shared_from_this();  // the registry may hold the last reference
  std::erase_if(shownWindows(),
                [this](const std::shared_ptr<Window>& w) { return w.get() == this; });
}

void Window::resignKey() {
  if (!key_) return;
  key_ = false;
  if (keyWindow == this) keyWindow = nullptr;
  post(WindowEvent::DidResignKey);
}

void Window::close() {
  if (closed_) return;
  auto self = shared_from_this();
  post(WindowEvent::WillClose);
  closed_ = true;
  if (sheetParent_) {
    Window* parent = sheetParent_;
    parent->endSheet(*this, ModalResponseCancel);
  }
  orderOut();
  hideNative();
}

void Window::setExcludedFromCapture(bool excluded) { excludedFromCapture_ = excluded; }

void Window::requestUserAttention() {
  ++attentionRequests_;
  // GTK 4 has no urgency call of its own; presenting a shown window asks the window manager.
  if (native_) gtk_window_present(GTK_WINDOW(native_->window));
}

void Window::beginSheet(std::shared_ptr<Window> sheet, SheetHandler handler) {
  if (!sheet) return;
  sheets_.push_back({std::move(sheet), std::move(handler)});
  if (sheets_.size() == 1) startNextSheet();
}

void Window::startNextSheet() {
  if (sheets_.empty()) return;
  Window& sheet = *sheets_.front().sheet;
  sheet.sheetParent_ = this;
  sheet.closed_ = false;
  sheet.makeKeyAndOrderFront();
  if (sheet.native_ && native_) {
    gtk_window_set_transient_for(GTK_WINDOW(sheet.native_->window), GTK_WINDOW(native_->window));
    gtk_window_set_modal(GTK_WINDOW(sheet.native_->window), TRUE);
  }
}

void Window::endSheet(Window& sheet, long response) {
  if (sheets_.empty() || sheets_.front().sheet.get() != &sheet) return;
  PendingSheet ended = std::move(sheets_.front());
  sheets_.erase(sheets_.begin());
  sheet.sheetParent_ = nullptr;
  sheet.orderOut();
  if (visible_) makeKeyAndOrderFront();
  if (ended.handler) ended.handler(response);
  startNextSheet();
}

std::shared_ptr<Window> Window::attachedSheet() const {
  return sheets_.empty() ? nullptr : sheets_.front().sheet;
}

int Window::addObserver(Observer observer) {
  const int token = nextObserver_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void Window::removeObserver(int token) {
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void Window::post(WindowEvent event) {
  // A copy: an observer may remove itself.
  const auto observers = observers_;
  for (const auto& [token, observer] : observers) observer(*this, event);
}

std::unique_ptr<Canvas> Window::render() {
  auto canvas = std::make_unique<Canvas>(static_cast<int>(frame_.width() + 0.5),
                                         static_cast<int>(frame_.height() + 0.5));
  canvas->fill(Rect{{0, 0}, frame_.size}, Color::white(0.93));
  content_->display(*canvas);
  return canvas;
}

bool Window::renderToPNG(const std::string& path) { return render()->writePNG(path); }

void Window::contentNeedsDisplay() {
  if (native_) gtk_widget_queue_draw(native_->area);
}

void Window::clickAt(Point point) {
  if (auto view = content_->hitTest(point)) {
    // The point in the view's own coordinates.
    Point local = point;
    for (View* v = view.get(); v; v = v->superview()) {
      local.x -= v->frame().minX();
      local.y -= v->frame().minY();
    }
    view->mouseDown(local);
  }
}

void* Window::nativeWindow() const { return native_ ? native_->window : nullptr; }

std::vector<std::shared_ptr<Window>> Window::windows() { return shownWindows(); }

void Window::showNative() {
  if (!Application::hasDisplay()) return;
  if (native_) {
    gtk_window_present(GTK_WINDOW(native_->window));
    return;
  }
  native_ = std::make_unique<Native>();
  native_->window = gtk_window_new();
  g_object_ref_sink(native_->window);
  gtk_window_set_title(GTK_WINDOW(native_->window), title_.c_str());
  gtk_window_set_resizable(GTK_WINDOW(native_->window), FALSE);
  native_->area = gtk_drawing_area_new();
  gtk_widget_set_size_request(native_->area, static_cast<int>(frame_.width()),
                              static_cast<int>(frame_.height()));
  gtk_drawing_area_set_draw_func(
      GTK_DRAWING_AREA(native_->area),
      [](GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer data) {
        auto* self = static_cast<Window*>(data);
        Canvas canvas(cr, width, height);
        canvas.fill(Rect::make(0, 0, width, height), Color::white(0.93));
        self->content_->display(canvas);
      },
      this, nullptr);
  GtkGesture* click = gtk_gesture_click_new();
  g_signal_connect(click, "pressed",
                   G_CALLBACK(+[](GtkGestureClick*, int, double x, double y, gpointer data) {
                     static_cast<Window*>(data)->clickAt({x, y});
                   }),
                   this);
  gtk_widget_add_controller(native_->area, GTK_EVENT_CONTROLLER(click));
  g_signal_connect(native_->window, "close-request",
                   G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     static_cast<Window*>(data)->close();
                     return TRUE;
                   }),
                   this);
  gtk_window_set_child(GTK_WINDOW(native_->window), native_->area);
  gtk_window_present(GTK_WINDOW(native_->window));
}

void Window::hideNative() {
  if (!native_) return;
  gtk_window_destroy(GTK_WINDOW(native_->window));
  g_object_unref(native_->window);
  native_.reset();
}

}  // namespace platform::ui
