/*
 * Carries windows through showing, key status, sheets and closing, and mirrors them in GTK when
 * there is a display. A registry holds strong references to shown windows and one pointer names
 * the key window; ordering in and out keeps both in step with the flags of each window. A parent
 * queues its sheets, the front one being attached, and ending it starts the next. The GTK widgets
 * are built at the first showing, survive ordering out and are destroyed on close. Their signals
 * call the same methods that headless code can call.
 */
#include "platform/ui/Window.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <algorithm>
#include <atomic>

#include "platform/ui/Application.h"
#include "platform/ui/Controls.h"

namespace platform::ui {

namespace {

// The window system keeps shown windows alive, as it does on other platforms.
std::vector<std::shared_ptr<Window>>& shownWindows() {
  static auto* windows = new std::vector<std::shared_ptr<Window>>();
  return *windows;
}

// Not an owner: resignKey() and the destructor clear it, so it does not outlast its window.
Window* keyWindow = nullptr;
// Atomic, so windows made on different threads still get different numbers; the first is 1.
std::atomic<std::int64_t> nextWindowNumber{1};

}  // namespace

// The GTK side of a window, from its first showing until hideNative(). A reference of our own is
// held on `window`; the other widgets belong to its tree.
struct Window::Native {
  GtkWidget* window = nullptr;
  GtkWidget* fixed = nullptr;  // the drawing area, with native entries over editable fields
  GtkWidget* area = nullptr;
  // Pairs an editable field with the entry over it. The field is weak so that an entry does not
  // keep a removed view alive, and `secure` records which kind of entry was made, since a change
  // of kind needs another widget.
  struct Editor {
    std::weak_ptr<TextField> field;
    GtkWidget* entry;
    bool secure;
  };
  std::vector<Editor> editors;
  // While set, syncNativeEditors() returns at once, so an edit reported by an entry does not start
  // a sync that writes into that same entry.
  bool settingText = false;
};

namespace {

struct FieldPlace {
  std::shared_ptr<TextField> field;
  Rect frame;  // in the content's coordinates
  bool visible;
};

// Adds up the origins on the way down: a field at (10, 5) in a box at (20, 30) is placed at (30,
// 35). Hidden and disabled fields are listed too, with `visible` false, so their entries are
// hidden rather than removed.
void collectEditableFields(const std::shared_ptr<View>& view, Point origin, bool visible,
                           std::vector<FieldPlace>& out) {
  const Rect f = view->frame();
  const Point at{origin.x + f.minX(), origin.y + f.minY()};
  const bool shown = visible && !view->isHidden();
  if (auto field = std::dynamic_pointer_cast<TextField>(view); field && field->isEditable()) {
    out.push_back({field, Rect{at, f.size}, shown && field->isEnabled()});
  }
  for (const auto& sub : view->subviews()) collectEditableFields(sub, at, shown, out);
}

const char* cursorNameFor(Cursor cursor) {
  switch (cursor) {
    case Cursor::PointingHand:
      return "pointer";
    case Cursor::IBeam:
      return "text";
    case Cursor::Arrow:
      break;
  }
  return "default";
}

// Searches depth first for an enabled button whose key equivalent is Return. A hidden view rules
// out its whole subtree, while a disabled button is passed over and the search goes on below and
// after it.
std::shared_ptr<Button> findDefaultButton(const std::shared_ptr<View>& view) {
  if (view->isHidden()) return nullptr;
  if (auto button = std::dynamic_pointer_cast<Button>(view);
      button && button->keyEquivalent() == "\r" && button->isEnabled()) {
    return button;
  }
  for (const auto& sub : view->subviews()) {
    if (auto found = findDefaultButton(sub)) return found;
  }
  return nullptr;
}

}  // namespace

Window::Window(Rect contentRect, std::string title)
    : number_(nextWindowNumber++),
      title_(std::move(title)),
      frame_(contentRect),
      content_(std::make_shared<View>(Rect{{0, 0}, contentRect.size})) {
  content_->setWindow(this);
}

Window::~Window() {
  if (keyWindow == this) keyWindow = nullptr;
  // The content view can be held elsewhere and outlive the window, so its back pointer is cleared.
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
    // Only the size is passed on, through the drawing area that the window wraps; GTK 4 offers no
    // call to place a window.
    gtk_widget_set_size_request(native_->area, static_cast<int>(frame.width()),
                                static_cast<int>(frame.height()));
  }
}

void Window::setContentView(std::shared_ptr<View> view) {
  // Null becomes an empty view, so the other methods can use content_ without a check.
  if (!view) view = std::make_shared<View>();
  content_->setWindow(nullptr);
  content_ = std::move(view);
  // The content must be the root of its tree, because View::window() reads the window from the
  // root. A view that still sits in another tree is therefore taken out first.
  content_->removeFromSuperview();
  content_->setFrame(Rect{{0, 0}, frame_.size});
  content_->setWindow(this);
  contentNeedsDisplay();
}

void Window::makeKeyAndOrderFront() {
  if (closed_) return;
  orderFront();
  if (keyWindow == this) return;
  // The old key window resigns, and its observers hear of it, before this one takes over. The
  // pointer and flag are set before DidBecomeKey is posted, so observers see the new state.
  if (keyWindow) keyWindow->resignKey();
  keyWindow = this;
  key_ = true;
  post(WindowEvent::DidBecomeKey);
}

void Window::orderFront() {
  if (closed_) return;
  if (!visible_) {
    visible_ = true;
    if (auto self = weak_from_this().lock()) shownWindows().push_back(std::move(self));
    showNative();
  }
}

void Window::orderBack() {
  if (closed_ || visible_) return;
  visible_ = true;
  if (auto self = weak_from_this().lock())
    shownWindows().insert(shownWindows().begin(), std::move(self));
  // Shown without being presented, as presenting would ask for the focus.
  showNative(false);
}

void Window::orderOut() {
  if (!visible_) return;
  visible_ = false;
  resignKey();
  // Hidden, not destroyed: showNative() reuses the widgets at the next showing.
  if (native_) gtk_widget_set_visible(native_->window, FALSE);
  auto self = weak_from_this().lock();  // the registry may hold the last reference
  std::erase_if(shownWindows(),
                [this](const std::shared_ptr<Window>& w) { return w.get() == this; });
}

void Window::resignKey() {
  if (!key_) return;
  // Cleared before the observers are told, so a nested call returns at once.
  key_ = false;
  if (keyWindow == this) keyWindow = nullptr;
  post(WindowEvent::DidResignKey);
}

void Window::close() {
  if (closed_) return;
  // The registry or the parent's queue may hold the last reference, and both let go of the window
  // below.
  auto self = weak_from_this().lock();
  // Observers are told first, while the window is still shown and its content is in place.
  post(WindowEvent::WillClose);
  closed_ = true;
  if (sheetParent_) {
    Window* parent = sheetParent_;
    // Ends the sheet as cancelled, so a sheet closed from its own title bar still answers its
    // handler. This also hides the window, and the orderOut() below then normally finds nothing
    // left to do.
    parent->endSheet(*this, ModalResponseCancel);
  }
  orderOut();
  hideNative();
}

// The way a user's close request comes in: shouldClose_ may refuse it. close() itself does not
// ask.
void Window::performClose() {
  if (closed_) return;
  if (shouldClose_ && !shouldClose_(*this)) return;
  close();
}

void Window::setExcludedFromCapture(bool excluded) { excludedFromCapture_ = excluded; }

namespace {

// The X11 urgency hint of a shown GTK window; false where the window system has none.
bool setUrgencyHint([[maybe_unused]] GtkWidget* window, [[maybe_unused]] bool urgent) {
#ifdef GDK_WINDOWING_X11
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  // Both tests are needed: a window that is not realised has no surface, and a GTK with X11
  // support can be running on Wayland.
  if (surface && GDK_IS_X11_SURFACE(surface)) {
    gdk_x11_surface_set_urgency_hint(surface, urgent);
    return true;
  }
#endif
  return false;
}

}  // namespace

void Window::requestUserAttention() {
  // Counted before the early return, so headless requests and those of an active window count as
  // well.
  ++attentionRequests_;
  // The hint only: raising the window would take the user's focus from what they are doing.
  // An active window needs no attention.
  if (!native_ || gtk_window_is_active(GTK_WINDOW(native_->window))) return;
  urgent_ = setUrgencyHint(native_->window, true);
}

bool Window::isRequestingAttention() const { return urgent_; }

void Window::beginSheet(std::shared_ptr<Window> sheet, SheetHandler handler) {
  if (!sheet) return;
  sheets_.push_back({std::move(sheet), std::move(handler)});
  // The front entry is the attached sheet and the others wait. A size of 1 after the push means
  // that nothing was attached, so this sheet starts now.
  if (sheets_.size() == 1) startNextSheet();
}

void Window::startNextSheet() {
  if (sheets_.empty()) return;
  Window& sheet = *sheets_.front().sheet;
  sheet.sheetParent_ = this;
  // A sheet that was closed earlier can be used again; with closed_ still set,
  // makeKeyAndOrderFront() would return without showing it.
  sheet.closed_ = false;
  // The native window, made on showing, is transient for this one and modal (showNative).
  sheet.makeKeyAndOrderFront();
}

void Window::endSheet(Window& sheet, long response) {
  const auto it = std::find_if(sheets_.begin(), sheets_.end(),
                               [&](const PendingSheet& p) { return p.sheet.get() == &sheet; });
  if (it == sheets_.end()) return;
  const bool attached = it == sheets_.begin();
  // Moved out before the erase: the queue may hold the last reference to the sheet, which is still
  // used below, and the handler may itself change the queue.
  PendingSheet ended = std::move(*it);
  sheets_.erase(it);
  if (!attached) {
    // A sheet still waiting its turn leaves the queue without being shown.
    if (ended.handler) ended.handler(response);
    return;
  }
  sheet.sheetParent_ = nullptr;
  sheet.orderOut();
  // The parent takes the key status back before the handler runs, so a window that the handler
  // makes key is not displaced by it.
  if (visible_) makeKeyAndOrderFront();
  if (ended.handler) ended.handler(response);
  startNextSheet();
}

std::shared_ptr<Window> Window::attachedSheet() const {
  return sheets_.empty() ? nullptr : sheets_.front().sheet;
}

int Window::addObserver(Observer observer) {
  // Tokens count upwards and are not given out again after a removal, so an old token cannot
  // remove a newer observer.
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
  // Because the round runs over the copy, an observer removed during it is still called for this
  // event, and one added during it waits for the next.
  for (const auto& [token, observer] : observers) observer(*this, event);
}

std::unique_ptr<Canvas> Window::render() {
  auto canvas = std::make_unique<Canvas>(static_cast<int>(frame_.width() + 0.5),
                                         static_cast<int>(frame_.height() + 0.5));
  // The same background as in the drawing function of showNative(), so a picture matches the
  // window's drawing area.
  canvas->fill(Rect{{0, 0}, frame_.size}, Color::white(0.93));
  content_->display(*canvas);
  return canvas;
}

bool Window::renderToPNG(const std::string& path) { return render()->writePNG(path); }

void Window::contentNeedsDisplay() {
  if (!native_) return;
  gtk_widget_queue_draw(native_->area);
  // Moving, hiding or adding a view arrives here as a redraw request, so this is where the entries
  // catch up with their fields.
  syncNativeEditors();
}

bool Window::clickDefaultButton() {
  auto button = findDefaultButton(content_);
  return button && button->performClick();
}

// Editable fields get GTK entries over them, so that typing, selection and input methods are the
// toolkit's; the field keeps the text and reports the user's edits.
void Window::syncNativeEditors() {
  if (!native_ || native_->settingText) return;
  std::vector<FieldPlace> places;
  collectEditableFields(content_, {0, 0}, true, places);
  auto& editors = native_->editors;
  // Entries of fields that went away.
  for (auto it = editors.begin(); it != editors.end();) {
    auto field = it->field.lock();
    const bool kept =
        field &&
        std::any_of(places.begin(), places.end(),
                    [&](const FieldPlace& p) { return p.field == field; }) &&
        field->isSecure() == it->secure;  // a field that changed kind gets a new entry
    if (kept) {
      ++it;
      continue;
    }
    // The field may still be alive, merely outside this window or of another kind now, and has to
    // know that its entry is gone.
    if (field) field->setHasNativeEditor(false);
    gtk_fixed_remove(GTK_FIXED(native_->fixed), it->entry);
    it = editors.erase(it);
  }
  for (const FieldPlace& place : places) {
    auto it = std::find_if(editors.begin(), editors.end(),
                           [&](const Native::Editor& e) { return e.field.lock() == place.field; });
    if (it == editors.end()) {
      GtkWidget* entry = place.field->isSecure() ? gtk_password_entry_new() : gtk_entry_new();
      gtk_fixed_put(GTK_FIXED(native_->fixed), entry, place.frame.minX(), place.frame.minY());
      std::weak_ptr<TextField> weak = place.field;
      // The handler gets a weak pointer of its own on the heap, since the field may go before the
      // entry does. GLib runs the delete function below when the handler is disconnected, at the
      // latest with the entry.
      auto* slot = new std::weak_ptr<TextField>(weak);
      g_signal_connect_data(
          entry, "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer data) {
            if (auto field = static_cast<std::weak_ptr<TextField>*>(data)->lock()) {
              Window* window = field->window();
              if (window && window->native_) window->native_->settingText = true;
              field->userDidEdit(gtk_editable_get_text(editable));
              // native_ is tested again because the edit can lead to code that closes the window.
              if (window && window->native_) window->native_->settingText = false;
            }
          }),
          slot,
          +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<TextField>*>(data); },
          GConnectFlags(0));
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Window*>(data)->clickDefaultButton();
                       }),
                       this);
      editors.push_back({place.field, entry, place.field->isSecure()});
      // push_back may have moved the storage and invalidated the iterator, so it is taken afresh.
      it = editors.end() - 1;
      place.field->setHasNativeEditor(true);
    }
    // Done for new and kept entries alike, so that an entry follows its field's place, size and
    // visibility.
    gtk_fixed_move(GTK_FIXED(native_->fixed), it->entry, place.frame.minX(), place.frame.minY());
    gtk_widget_set_size_request(it->entry, static_cast<int>(place.frame.width()),
                                static_cast<int>(place.frame.height()));
    gtk_widget_set_visible(it->entry, place.visible);
    // Written only when the texts differ: setting the text at each sync would disturb the cursor
    // and selection while the user types.
    if (place.field->stringValue() != gtk_editable_get_text(GTK_EDITABLE(it->entry))) {
      native_->settingText = true;
      gtk_editable_set_text(GTK_EDITABLE(it->entry), place.field->stringValue().c_str());
      native_->settingText = false;
    }
  }
}

void Window::clickAt(Point point) {
  if (auto view = content_->hitTest(point)) {
    // The point in the view's own coordinates.
    Point local = point;
    // Subtracts the origins from the hit view up to the root. For a view at (10, 5) in a box at
    // (20, 30), the point (35, 40) becomes (5, 5).
    for (View* v = view.get(); v; v = v->superview()) {
      local.x -= v->frame().minX();
      local.y -= v->frame().minY();
    }
    view->mouseDown(local);
  }
}

Cursor Window::cursorAt(Point point) {
  auto view = content_->hitTest(point);
  if (!view) return Cursor::Arrow;
  Point local = point;
  for (View* v = view.get(); v; v = v->superview()) {
    local.x -= v->frame().minX();
    local.y -= v->frame().minY();
  }
  // The call rebuilds the view's rectangles each time; where several overlap, the one added first
  // wins.
  for (const CursorRect& r : view->cursorRects()) {
    if (r.rect.contains(local)) return r.cursor;
  }
  return Cursor::Arrow;
}

void* Window::nativeWindow() const { return native_ ? native_->window : nullptr; }

// Returns a copy, so a caller can close windows while going through the result, and each stays
// alive until the copy is gone.
std::vector<std::shared_ptr<Window>> Window::windows() { return shownWindows(); }

// A sheet's native window is transient for its parent's and modal; any other is neither.
void Window::attachNativeToSheetParent() {
  // When the parent has no GTK window, the sheet is shown as an ordinary one.
  const bool sheet = sheetParent_ && sheetParent_->native_;
  gtk_window_set_transient_for(GTK_WINDOW(native_->window),
                               sheet ? GTK_WINDOW(sheetParent_->native_->window) : nullptr);
  gtk_window_set_modal(GTK_WINDOW(native_->window), sheet);
}

void Window::showNative(bool present) {
  if (!Application::hasDisplay()) return;
  if (native_) {
    // The window was ordered out and still has its widgets, but it may have become a sheet, or
    // stopped being one, since the last showing.
    attachNativeToSheetParent();
    if (present)
      gtk_window_present(GTK_WINDOW(native_->window));
    else
      gtk_widget_set_visible(native_->window, TRUE);
    return;
  }
  native_ = std::make_unique<Native>();
  native_->window = gtk_window_new();
  // Our own reference keeps the pointer valid until hideNative() gives it up, even after GTK has
  // destroyed the window.
  g_object_ref_sink(native_->window);
  gtk_window_set_title(GTK_WINDOW(native_->window), title_.c_str());
  gtk_window_set_resizable(GTK_WINDOW(native_->window), FALSE);
  native_->area = gtk_drawing_area_new();
  gtk_widget_set_size_request(native_->area, static_cast<int>(frame_.width()),
                              static_cast<int>(frame_.height()));
  gtk_drawing_area_set_draw_func(
      GTK_DRAWING_AREA(native_->area),
      [](GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer data) {
        // The callbacks carry a plain pointer to the window. The destructor calls hideNative(),
        // which destroys the GTK window before the object goes.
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
  GtkEventController* motion = gtk_event_controller_motion_new();
  g_signal_connect(motion, "motion",
                   G_CALLBACK(+[](GtkEventControllerMotion*, double x, double y, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     const char* name = cursorNameFor(self->cursorAt({x, y}));
                     gtk_widget_set_cursor_from_name(self->native_->area, name);
                   }),
                   this);
  gtk_widget_add_controller(native_->area, motion);
  g_signal_connect(native_->window, "close-request",
                   G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     static_cast<Window*>(data)->performClose();
                     // TRUE keeps GTK from destroying the window itself. If the close was allowed,
                     // performClose() has already done that through hideNative(); if not, the
                     // window stays.
                     return TRUE;
                   }),
                   this);
  // The user turned to the window: the attention request is answered.
  g_signal_connect(native_->window, "notify::is-active",
                   G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     // The notification comes when the window loses activity as well as when it
                     // gains it, so the present state is tested.
                     if (self->urgent_ && gtk_window_is_active(GTK_WINDOW(object))) {
                       setUrgencyHint(GTK_WIDGET(object), false);
                       self->urgent_ = false;
                     }
                   }),
                   this);
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint,
                                  GdkModifierType modifiers, gpointer data) -> gboolean {
                     // Control-Q: the application's quit, whichever of its windows has the keys.
                     if ((modifiers & GDK_CONTROL_MASK) && (key == GDK_KEY_q || key == GDK_KEY_Q)) {
                       Application::requestQuit();
                       return TRUE;
                     }
                     if (key != GDK_KEY_Return && key != GDK_KEY_KP_Enter) return FALSE;
                     // When no default button takes the press, FALSE lets the key go on to other
                     // handlers.
                     return static_cast<Window*>(data)->clickDefaultButton();
                   }),
                   this);
  gtk_widget_add_controller(native_->window, keys);
  native_->fixed = gtk_fixed_new();
  // The area goes in first so that the entries lie above it. The sync below needs this container,
  // and runs before the window is shown so that the entries are there from the start.
  gtk_fixed_put(GTK_FIXED(native_->fixed), native_->area, 0, 0);
  gtk_window_set_child(GTK_WINDOW(native_->window), native_->fixed);
  syncNativeEditors();
  attachNativeToSheetParent();
  if (present)
    gtk_window_present(GTK_WINDOW(native_->window));
  else
    gtk_widget_set_visible(native_->window, TRUE);
}

void Window::hideNative() {
  if (!native_) return;
  // Cleared first, so an activity notification during the teardown finds no request to answer.
  urgent_ = false;
  for (const auto& editor : native_->editors) {
    if (auto field = editor.field.lock()) field->setHasNativeEditor(false);
  }
  // Destroying takes down the child widgets and their handlers; the unref then gives up the
  // reference taken in showNative(). With native_ empty, a second call returns at once and a later
  // showing builds new widgets.
  gtk_window_destroy(GTK_WINDOW(native_->window));
  g_object_unref(native_->window);
  native_.reset();
}

}  // namespace platform::ui
