#pragma once

// The small views that give the installer window its look: the blue banner, the grey bottom
// bar, the white status area that holds the current page, the step boxes, a text field that
// acts like a link and the text view used as the accessory of alerts. They draw with the
// window layer's canvas, whose y axis points down: "bottom" below is the larger y.

#include <memory>

#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

// A view filled with a vertical gradient, the start colour at the bottom edge.
class OVNGradientView : public platform::ui::View {
 public:
  const platform::ui::Gradient& baseGradient() const { return baseGradient_; }
  void drawRect(platform::ui::Canvas& canvas, const platform::ui::Rect& dirty) override;

 protected:
  OVNGradientView(const platform::ui::Rect& frame, platform::ui::Gradient gradient)
      : View(frame), baseGradient_(gradient) {}
  // Drawn over the gradient, in the same path.
  virtual void drawAfterGradient(platform::ui::Canvas&, const platform::ui::Path&) {}

 private:
  // Made once at creation, reused for every redraw.
  const platform::ui::Gradient baseGradient_;
};

class OVNBannerView : public OVNGradientView {
 public:
  explicit OVNBannerView(const platform::ui::Rect& frame);
  // The banner's blue: the components computed in single precision.
  static constexpr float kGreen = 91.0f / 255.0f;
  static constexpr float kStartBlue = 200.0f / 255.0f;
};

class OVNBottomBarView : public OVNGradientView {
 public:
  explicit OVNBottomBarView(const platform::ui::Rect& frame);
};

class OVNStatusView : public OVNGradientView {
 public:
  explicit OVNStatusView(const platform::ui::Rect& frame);

 protected:
  // The outline in white 0.75, line width 1.0, centred on the bounds (its outer half is clipped).
  void drawAfterGradient(platform::ui::Canvas& canvas, const platform::ui::Path& path) override;
};

class OVNInstallerBoxView : public platform::ui::View {
 public:
  using View::View;
  void awakeFromNib() { borderIsVisible_ = true; }
  bool borderIsVisible() const { return borderIsVisible_; }
  // A redraw is asked for only when the value changes.
  void setBorderIsVisible(bool visible);
  // A black outline of width 2.0 over the bounds, when the border is visible.
  void drawRect(platform::ui::Canvas& canvas, const platform::ui::Rect& dirty) override;

 private:
  bool borderIsVisible_ = false;
};

// One step of the window's step indicator, backed by a box view of the window.
class OVNInstallerStep {
 public:
  std::shared_ptr<platform::ui::View> box() const { return box_.lock(); }
  void setBox(const std::shared_ptr<platform::ui::View>& box) { box_ = box; }
  bool current() const { return current_; }
  // The current step's box is opaque, the others half transparent.
  void setCurrent(bool current);
  void setHidden(bool hidden);
  // The box's frame, or the zero rectangle without a box.
  platform::ui::Rect frame() const;
  void setFrame(const platform::ui::Rect& frame);

 private:
  std::weak_ptr<platform::ui::View> box_;
  bool current_ = false;
};

// A text field whose whole area is a link: the pointing hand over it, and a press anywhere sends
// its action.
class OVNClickableTextField : public platform::ui::TextField {
 public:
  using TextField::TextField;
  void resetCursorRects() override;
  void mouseDown(platform::ui::Point point) override;
};

// The accessory text of alerts: its background (when drawn) in the control background colour,
// its text inset by 1.0 horizontally.
class OVNAccessoryTextView : public platform::ui::TextView {
 public:
  // The inset is also where a press finds the links.
  explicit OVNAccessoryTextView(const platform::ui::Rect& frame) : TextView(frame) {
    setTextContainerInset({1.0, 0.0});
  }
  void drawRect(platform::ui::Canvas& canvas, const platform::ui::Rect& dirty) override;
};
