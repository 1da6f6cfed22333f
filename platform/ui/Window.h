#pragma once

// A top-level window of the window system: a title, a content view, visibility and key status,
// sheets, and notifications of its own events. With a display (Application::openDisplay) a
// shown window is a GTK window whose drawing area draws the content view and passes pointer
// presses to the view under them; without one it lives headless, and tests drive it through its
// calls and render it to PNG.
//
// Windows belong to the main thread. Make them with std::make_shared: the layer keeps a shown
// window alive through it (a window held otherwise works, but its owner must keep it).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"

namespace platform::ui {

enum class WindowEvent { DidBecomeKey, DidResignKey, WillClose };

class __attribute__((visibility("default"))) Window : public std::enable_shared_from_this<Window> {
 public:
  using SheetHandler = std::function<void(long response)>;
  using Observer = std::function<void(Window&, WindowEvent)>;

  explicit Window(Rect contentRect = Rect::make(0, 0, 480, 360), std::string title = {});
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Unique in the process, never reused.
  std::int64_t windowNumber() const { return number_; }

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  Rect frame() const { return frame_; }
  void setFrame(const Rect& frame);
  Size minSize() const { return minSize_; }
  void setMinSize(Size size) { minSize_ = size; }

  // The root of the window's views; it fills the window.
  std::shared_ptr<View> contentView() const { return content_; }
  void setContentView(std::shared_ptr<View> view);

  bool isVisible() const { return visible_; }
  bool isKeyWindow() const { return key_; }
  // Shows the window in front and makes it key (the key window before it resigns).
  void makeKeyAndOrderFront();
  // Shows the window without changing its place in front of others when it is visible already.
  void orderFront();
  // Shows the window behind the others, without making it key.
  void orderBack();
  void orderOut();
  void resignKey();
  // Hides the window for good, after telling the observers (WillClose). Closing twice is a no-op.
  void close();
  // The user's request to close (the title bar's close button): the window closes only when the
  // delegate's answer is yes (no delegate: it closes). A delegate that answers no keeps the window
  // and decides itself what happens (an application that quits through its own rules).
  using ShouldClose = std::function<bool(Window&)>;
  void setShouldClose(ShouldClose shouldClose) { shouldClose_ = std::move(shouldClose); }
  void performClose();
  bool isClosed() const { return closed_; }

  // Excluded from screen capture (a window-system hint; recorded headless).
  bool excludedFromCapture() const { return excludedFromCapture_; }
  void setExcludedFromCapture(bool excluded);
  // Asks for the user's attention: the window system's urgency hint (GDK's on X11), which the
  // desktop shows without raising the window; cleared when the window becomes active. Without a
  // hint of the window system (headless, Wayland) the request is only counted.
  void requestUserAttention();
  // The urgency hint is set now (with a display).
  bool isRequestingAttention() const;
  int attentionRequests() const { return attentionRequests_; }

  // Sheets: `sheet` is shown attached to this window until endSheet; the handler then receives
  // the response. A window has at most one sheet: a second one waits until the first ends
  // (ending a waiting one removes it unseen, with its handler called).
  void beginSheet(std::shared_ptr<Window> sheet, SheetHandler handler);
  void endSheet(Window& sheet, long response);
  std::shared_ptr<Window> attachedSheet() const;
  Window* sheetParent() const { return sheetParent_; }

  // Observers of the window's events, removed by their token.
  int addObserver(Observer observer);
  void removeObserver(int token);

  // The content drawn on a canvas of the content's size.
  std::unique_ptr<Canvas> render();
  bool renderToPNG(const std::string& path);

  // Views ask for a redraw through this.
  void contentNeedsDisplay();
  // The press of the pointer at a point of the content (what a click does with a display).
  void clickAt(Point point);

  // The cursor the pointer takes at a point of the content: the cursor rectangle of the view
  // under it that holds the point, else the arrow.
  Cursor cursorAt(Point point);

  // The GTK window while shown with a display (a GtkWidget*), else nullptr.
  void* nativeWindow() const;

  // Every window not closed yet, oldest first.
  static std::vector<std::shared_ptr<Window>> windows();

  // Window-system constants of the window layer.
  static constexpr long ModalResponseOK = 1;
  static constexpr long ModalResponseCancel = 0;

 private:
  struct Native;
  void post(WindowEvent event);
  void showNative(bool present = true);
  void hideNative();
  void startNextSheet();
  void syncNativeEditors();
  void attachNativeToSheetParent();
  bool clickDefaultButton();

  std::int64_t number_;
  std::string title_;
  Rect frame_;
  Size minSize_;
  std::shared_ptr<View> content_;
  bool visible_ = false;
  bool key_ = false;
  bool closed_ = false;
  bool excludedFromCapture_ = false;
  int attentionRequests_ = 0;
  struct PendingSheet {
    std::shared_ptr<Window> sheet;
    SheetHandler handler;
  };
  std::vector<PendingSheet> sheets_;  // front: the attached one
  Window* sheetParent_ = nullptr;
  std::vector<std::pair<int, Observer>> observers_;
  int nextObserver_ = 1;
  std::unique_ptr<Native> native_;
  ShouldClose shouldClose_;
  bool urgent_ = false;
};

}  // namespace platform::ui
