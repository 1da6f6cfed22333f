/*
 * Paints the installer window's plain views and passes a step's state on to its box. A gradient
 * view fills its bounds, then hands the same path to a hook, which the status view uses for its
 * outline. A step holds its box weakly, so its calls leave the view tree alone once the box is
 * gone.
 */
#include "Installer/Installer/OVNInstallerViews.h"

using platform::ui::Canvas;
using platform::ui::Color;
using platform::ui::Path;
using platform::ui::Rect;

void OVNGradientView::drawRect(Canvas& canvas, const Rect&) {
  canvas.saveState();
  const Path path = Path::roundedRect(bounds(), 0, 0);
  canvas.drawLinearGradient(path, baseGradient_, 90);
  drawAfterGradient(canvas, path);
  canvas.restoreState();
}

OVNBannerView::OVNBannerView(const Rect& frame)
    : OVNGradientView(frame, {Color{0, kGreen, kStartBlue, 1}, Color{0, kGreen, 1.0, 1}}) {}

OVNBottomBarView::OVNBottomBarView(const Rect& frame)
    : OVNGradientView(frame, {Color::white(0.65), Color::white(0.9)}) {}

// Equal end colours make the gradient a flat white fill, so only the outline stands out.
OVNStatusView::OVNStatusView(const Rect& frame)
    : OVNGradientView(frame, {Color::white(1.0), Color::white(1.0)}) {}

void OVNStatusView::drawAfterGradient(Canvas& canvas, const Path& path) {
  canvas.stroke(path, Color::white(0.75), 1.0);
}

void OVNInstallerBoxView::setBorderIsVisible(bool visible) {
  if (visible == borderIsVisible_) return;
  borderIsVisible_ = visible;
  setNeedsDisplay();
}

void OVNInstallerBoxView::drawRect(Canvas& canvas, const Rect&) {
  if (!borderIsVisible_) return;
  // The width is given to this stroke only: no other path of the process changes.
  canvas.stroke(Path::rect(bounds()), Color::black(), 2.0);
}

void OVNInstallerStep::setCurrent(bool current) {
  // The flag is stored even without a box; the alpha reaches only a live one.
  current_ = current;
  if (auto b = box()) {
    b->setAlphaValue(current ? 1.0 : 0.5);
    b->setNeedsDisplay();
  }
}

void OVNInstallerStep::setHidden(bool hidden) {
  if (auto b = box()) b->setHidden(hidden);
}

Rect OVNInstallerStep::frame() const {
  auto b = box();
  return b ? b->frame() : Rect{};
}

void OVNInstallerStep::setFrame(const Rect& frame) {
  if (auto b = box()) b->setFrame(frame);
}

void OVNClickableTextField::resetCursorRects() {
  addCursorRect(bounds(), platform::ui::Cursor::PointingHand);
}

void OVNClickableTextField::mouseDown(platform::ui::Point) { sendAction(); }

void OVNAccessoryTextView::drawRect(Canvas& canvas, const Rect& dirty) {
  // Only the dirty part is filled, but the text is laid over the full bounds.
  if (drawsBackground()) canvas.fill(dirty, TextView::controlBackgroundColor());
  canvas.drawText(layout(), bounds().insetBy(1.0, 0.0));
}
