/*
 * Keeps the tree of views consistent, and draws, searches and updates it. Parents own their
 * subviews while superview_ is a plain back pointer, so adding, removing and destroying views must
 * change both sides. A change asks the window, found at the root of the tree, for a redraw.
 * Drawing then goes down the tree with parents before children, and hit testing takes siblings in
 * reverse, so the topmost view wins.
 */
#include "platform/ui/View.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Window.h"

namespace platform::ui {

View::View(Rect frame) : frame_(frame) {}

View::~View() {
  bindings_.clear();
  // Subviews can be held elsewhere and outlive this view, so their back pointers are cleared.
  for (auto& sub : subviews_) sub->superview_ = nullptr;
}

void View::setFrame(const Rect& frame) {
  frame_ = frame;
  setNeedsDisplay();
}

bool View::isHiddenOrHasHiddenAncestor() const {
  for (const View* v = this; v; v = v->superview_) {
    if (v->hidden_) return true;
  }
  return false;
}

std::shared_ptr<View> View::viewWithIdentifier(const std::string& identifier) {
  if (identifier_ == identifier) return weak_from_this().lock();
  for (const auto& child : subviews_) {
    if (auto found = child->viewWithIdentifier(identifier)) return found;
  }
  return nullptr;
}

void View::setHidden(bool hidden) {
  if (hidden_ == hidden) return;
  hidden_ = hidden;
  if (superview_) superview_->setNeedsDisplay();
  setNeedsDisplay();
}

void View::setAlphaValue(double alpha) {
  alpha_ = std::clamp(alpha, 0.0, 1.0);
  setNeedsDisplay();
}

void View::setNeedsDisplay(bool needs) {
  needsDisplay_ = needs;
  if (!needs) return;
  if (Window* w = window()) w->contentNeedsDisplay();
}

void View::addSubview(std::shared_ptr<View> view) {
  if (!view || view.get() == this) return;
  // Detaching first keeps a view in one parent's list at a time; adding it again to the same
  // parent moves it to the top.
  view->removeFromSuperview();
  view->superview_ = this;
  subviews_.push_back(std::move(view));
  setNeedsDisplay();
}

void View::removeFromSuperview() {
  View* parent = superview_;
  if (!parent) return;
  superview_ = nullptr;
  // The parent's list may hold the last reference, so this one keeps the view alive until the
  // return.
  auto self = weak_from_this().lock();
  std::erase_if(parent->subviews_,
                [this](const std::shared_ptr<View>& v) { return v.get() == this; });
  parent->setNeedsDisplay();
}

Window* View::window() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  return v->window_;
}

void View::drawRect(Canvas&, const Rect&) {}

void View::display(Canvas& canvas) {
  needsDisplay_ = false;
  if (hidden_) return;
  canvas.saveState();
  canvas.translate(frame_.minX(), frame_.minY());
  const bool translucent = alpha_ < 1.0;
  // The view and its subviews are faded once as a group; fading them one by one would let
  // overlapping parts show through each other.
  if (translucent) canvas.beginGroup();
  canvas.saveState();
  // The clip covers the view's own drawing and is undone before the subviews, which may reach past
  // the bounds.
  canvas.clip(bounds());
  drawRect(canvas, bounds());
  canvas.restoreState();
  for (const auto& sub : subviews_) sub->display(canvas);
  if (translucent) canvas.endGroup(alpha_);
  canvas.restoreState();
}

std::unique_ptr<Canvas> View::render() {
  auto canvas = std::make_unique<Canvas>(static_cast<int>(frame_.width() + 0.5),
                                         static_cast<int>(frame_.height() + 0.5));
  // Cancels the shift that display() makes, so a view at (20, 30) still starts at the canvas's
  // corner.
  canvas->translate(-frame_.minX(), -frame_.minY());
  display(*canvas);
  canvas->translate(frame_.minX(), frame_.minY());
  return canvas;
}

bool View::renderToPNG(const std::string& path) { return render()->writePNG(path); }

std::shared_ptr<View> View::hitTest(Point p) {
  // A subview is found only at points inside this frame, even where it draws beyond it.
  if (hidden_ || !frame_.contains(p)) return nullptr;
  const Point local{p.x - frame_.minX(), p.y - frame_.minY()};
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (auto hit = (*it)->hitTest(local)) return hit;
  }
  return weak_from_this().lock();
}

void View::mouseDown(Point) {}

void View::resetCursorRects() {}

void View::addCursorRect(const Rect& rect, Cursor cursor) {
  cursorRects_.push_back({rect, cursor});
}

std::vector<CursorRect> View::cursorRects() {
  cursorRects_.clear();
  resetCursorRects();
  return cursorRects_;
}

void View::bind(platform::foundation::KeyValueObservable& model, std::string key,
                std::function<void()> update) {
  update();
  // An update queued from another thread can run after the view is gone. It therefore holds a weak
  // reference to alive_, and shares the function instead of reaching into the view.
  std::weak_ptr<bool> alive = alive_;
  auto shared = std::make_shared<std::function<void()>>(std::move(update));
  bindings_.push_back(model.observe(std::move(key), [alive, shared](std::string_view) {
    auto main = platform::dispatch::Queue::main();
    if (main->isCurrent()) {
      if (!alive.expired()) (*shared)();
      return;
    }
    main->async([alive, shared] {
      if (!alive.expired()) (*shared)();
    });
  }));
}

}  // namespace platform::ui
