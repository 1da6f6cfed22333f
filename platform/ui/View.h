#pragma once

// Views of the window layer: a tree of rectangles that draw themselves on a Canvas. A view is
// the layer's own object; with a display its window shows the tree in a GTK window, without one
// it lives headless and renders to PNG all the same.
//
// Views belong to the main thread. A binding ties a view to an observable property of a model:
// the view updates at once and after every change (on the main queue when the change was made on
// another thread); the binding ends with the view, and outliving the model is harmless.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/KeyValueObserving.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/Geometry.h"

namespace platform::ui {

class Window;

enum class Cursor { Arrow, PointingHand, IBeam };

struct CursorRect {
  Rect rect;
  Cursor cursor;
  friend bool operator==(const CursorRect&, const CursorRect&) = default;
};

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  virtual void setFrame(const Rect& frame);
  // The frame's size at the origin.
  Rect bounds() const { return Rect{{0, 0}, frame_.size}; }

  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  // Hidden itself or inside a hidden view: not on screen.
  bool isHiddenOrHasHiddenAncestor() const;

  // A name for finding the view in its tree (tests, tools); empty by default.
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  // The first view of this tree (this view included, depth first) with the identifier.
  std::shared_ptr<View> viewWithIdentifier(const std::string& identifier);
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double alpha);

  // A redraw was asked for and has not happened yet (cleared by display).
  bool needsDisplay() const { return needsDisplay_; }
  void setNeedsDisplay(bool needs = true);

  void addSubview(std::shared_ptr<View> view);
  void removeFromSuperview();
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  View* superview() const { return superview_; }
  // The window whose content holds the view, or nullptr.
  Window* window() const;

  // Draws the view's own content in its bounds (the canvas's origin is the view's top-left
  // corner). The base draws nothing.
  virtual void drawRect(Canvas& canvas, const Rect& dirty);
  // Draws the view and its subviews, unless hidden, with the view's alpha.
  void display(Canvas& canvas);
  // The view's tree drawn on a canvas of its size (transparent where nothing drew).
  std::unique_ptr<Canvas> render();
  bool renderToPNG(const std::string& path);

  // The deepest visible view under the point (in the superview's coordinates), or nullptr.
  std::shared_ptr<View> hitTest(Point pointInSuperview);
  // A press of the pointer (in the view's coordinates). The base does nothing.
  virtual void mouseDown(Point point);

  // Cursor rectangles: resetCursorRects is asked to add them (addCursorRect) whenever the layer
  // rebuilds them; cursorRects rebuilds and answers them.
  virtual void resetCursorRects();
  void addCursorRect(const Rect& rect, Cursor cursor);
  std::vector<CursorRect> cursorRects();

  // Calls `update` now and after each change of `key` on the model, while the view lives.
  void bind(platform::foundation::KeyValueObservable& model, std::string key,
            std::function<void()> update);

  // Set by Window for its content view.
  void setWindow(Window* window) { window_ = window; }

 private:
  Rect frame_;
  std::string identifier_;
  bool hidden_ = false;
  double alpha_ = 1.0;
  bool needsDisplay_ = true;
  std::vector<std::shared_ptr<View>> subviews_;
  View* superview_ = nullptr;
  Window* window_ = nullptr;
  std::vector<CursorRect> cursorRects_;
  std::vector<platform::foundation::KeyValueObservable::Observation> bindings_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform::ui
