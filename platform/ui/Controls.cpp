/*
 * Keeps the state of labels, entry fields, buttons, image views, progress indicators and text
 * views, and paints them from it. A setter stores its value and asks for a redraw through
 * setNeedsDisplay; drawRect later reads the stored fields and issues Canvas calls, so a setter
 * paints nothing itself. Input takes the opposite path: a press on a button ends in
 * Control::sendAction, an edit in the field's change callback, a press on linked text in the link
 * handler. A text view's link ranges and its markup describe the same text, so they are replaced
 * together. An animated progress indicator also owns a main-queue timer that lasts from
 * startAnimation to stopAnimation or destruction.
 */
#include "platform/ui/Controls.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"
#include "platform/ui/Application.h"
#include "platform/ui/Resources.h"

namespace platform::ui {

bool Control::sendAction() {
  if (!enabled_ || !action_) return false;
  // A copy: the action may replace itself or drop the control.
  Action action = action_;
  auto keep = weak_from_this().lock();  // none for a control its owner holds directly
  action(*this);
  return true;
}

// Setting the present state again returns early and causes no redraw.
void Control::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  setNeedsDisplay();
}

// Drops the markup as well, because layout prefers markup that is not empty and would go on
// showing it instead of the new text.
void TextField::setStringValue(std::string text) {
  text_ = std::move(text);
  markup_.clear();
  setNeedsDisplay();
}

// Leaves the plain text alone: stringValue still returns it, and an empty markup brings it back on
// screen.
void TextField::setMarkupValue(std::string markup) {
  markup_ = std::move(markup);
  setNeedsDisplay();
}

void TextField::setFont(Font font) {
  font_ = std::move(font);
  setNeedsDisplay();
}

void TextField::setTextColor(Color color) {
  textColor_ = color;
  setNeedsDisplay();
}

void TextField::setAlignment(TextLayout::Align align) {
  align_ = align;
  setNeedsDisplay();
}

void TextField::setEditable(bool editable) {
  editable_ = editable;
  setNeedsDisplay();  // a window with a display puts an entry over it, or takes it away
}

void TextField::setSecure(bool secure) {
  secure_ = secure;
  setNeedsDisplay();
}

void TextField::setDrawsBackground(bool draws) {
  drawsBackground_ = draws;
  setNeedsDisplay();
}

void TextField::setBezeled(bool bezeled) {
  bezeled_ = bezeled;
  setNeedsDisplay();
}

// Stores the edit before the callback runs, so a callback that reads stringValue sees the new
// text. setStringValue does not report, so a change made by the program does not come back as a
// user's edit.
void TextField::userDidEdit(std::string text) {
  text_ = std::move(text);
  markup_.clear();
  setNeedsDisplay();
  if (didChange_) didChange_(text_);
}

// Chooses the shown text in order: markup as it stands, then bullets for a secure field, then the
// plain text escaped so that characters such as < or & are not read as markup.
TextLayout TextField::layout() const {
  std::string markup;
  if (!markup_.empty()) {
    markup = markup_;
  } else if (secure_) {
    // In UTF-8 each byte after a character's first has the top bits 10, which the mask finds. "aé"
    // is the three bytes 61 C3 A9; A9 & C0 is 80 and is skipped, so two bullets result.
    for (std::size_t i = 0, n = text_.size(); i < n; ++i) {
      // One bullet per character, not per byte.
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) markup += "\u2022";
    }
  } else {
    markup = escapeMarkup(text_);
  }
  return {markup, font_, isEnabled() ? textColor_ : Color::white(0.5), align_};
}

void TextField::drawRect(Canvas& canvas, const Rect&) {
  const Rect b = bounds();
  if (drawsBackground_) canvas.fill(b, Color::white(1.0));
  // The half-unit inset keeps the 1-wide stroke, which is centred on its path, inside the bounds.
  if (bezeled_) canvas.stroke(Path::rect(b.insetBy(0.5, 0.5)), Color::white(0.7), 1.0);
  if (nativeEditor_) return;
  const double inset = bezeled_ ? 3.0 : 0.0;
  canvas.drawText(layout(), b.insetBy(inset, inset > 0 ? 2.0 : 0.0));
}

std::shared_ptr<TextField> makeEntryField(Rect frame, bool secure) {
  auto field = std::make_shared<TextField>(frame);
  field->setEditable(true);
  field->setBezeled(true);
  field->setDrawsBackground(true);
  field->setSecure(secure);
  return field;
}

std::shared_ptr<TextField> makeLabel(Rect frame, std::string text, Font font) {
  auto label = std::make_shared<TextField>(frame);
  label->setStringValue(std::move(text));
  label->setFont(std::move(font));
  return label;
}

Button::Button(Rect frame, std::string title) : Control(frame), title_(std::move(title)) {}

void Button::setTitle(std::string title) {
  title_ = std::move(title);
  setNeedsDisplay();
}

void Button::setKeyEquivalent(std::string key) {
  keyEquivalent_ = std::move(key);
  setNeedsDisplay();
}

void Button::mouseDown(Point) { performClick(); }

void Button::setImage(std::shared_ptr<Image> image) {
  image_ = std::move(image);
  setNeedsDisplay();
}

void Button::setBordered(bool bordered) {
  bordered_ = bordered;
  setNeedsDisplay();
}

void Button::drawRect(Canvas& canvas, const Rect&) {
  if (!bordered_) {
    // An icon button: the image fitted into the bounds, dimmed while disabled.
    if (!image_ || image_->size().width <= 0 || image_->size().height <= 0) return;
    const Size s = image_->size();
    const Rect b = bounds();
    // The smaller ratio fits both sides. A 32 x 16 image in 20 x 20 bounds gets min(0.625, 1.25) =
    // 0.625, so it is drawn 20 x 10 at (0, 5).
    const double scale = std::min(b.width() / s.width, b.height() / s.height);
    const double w = s.width * scale, h = s.height * scale;
    // Begin and end test the same condition, so each group opened here is closed again before the
    // return.
    if (!isEnabled()) canvas.beginGroup();
    canvas.drawImage(*image_, Rect::make((b.width() - w) / 2, (b.height() - h) / 2, w, h));
    if (!isEnabled()) canvas.endGroup(0.5);
    return;
  }
  const Rect b = bounds().insetBy(1, 1);
  const bool isDefault = keyEquivalent_ == "\r";
  const Path shape = Path::roundedRect(b, 5, 5);
  if (isDefault)
    canvas.drawLinearGradient(shape, {{0.10, 0.42, 0.95, 1}, {0.35, 0.60, 1.0, 1}}, 90);
  else
    canvas.drawLinearGradient(shape, {Color::white(0.93), Color::white(1.0)}, 90);
  canvas.stroke(shape, Color::white(0.6), 1.0);
  const Font font = Font::system();
  TextLayout text{escapeMarkup(title_), font, isDefault ? Color::white(1.0) : Color::black(),
                  TextLayout::Align::Center};
  // Comes after the colour choice above, so a disabled default button also gets the grey title.
  if (!isEnabled()) text.color = Color::white(0.55);
  // Measured at the width it is drawn in, so a wrapped title gets its full height. With b 22 high
  // from y = 1 and text 16 high, the title starts at y = 1 + 3 = 4.
  const Size size = measureText(text, b.width());
  canvas.drawText(text, Rect::make(b.minX(), b.minY() + (b.height() - size.height) / 2, b.width(),
                                   size.height));
}

void ImageView::setImage(std::shared_ptr<Image> image) {
  image_ = std::move(image);
  setNeedsDisplay();
}

void ImageView::drawRect(Canvas& canvas, const Rect&) {
  if (!image_) return;
  const Size s = image_->size();
  const Rect b = bounds();
  // Guards the divisions below against an image without width or height.
  if (s.width <= 0 || s.height <= 0) return;
  const double scale = std::min(b.width() / s.width, b.height() / s.height);
  const double w = s.width * scale, h = s.height * scale;
  canvas.drawImage(*image_, Rect::make((b.width() - w) / 2, (b.height() - h) / 2, w, h));
}

ProgressIndicator::~ProgressIndicator() {
  // The timer is held as a pointer to void, so it must be cast back to Source, the type
  // startAnimation stored, before it can be cancelled.
  if (timer_) std::static_pointer_cast<platform::dispatch::Source>(timer_)->cancel();
}

void ProgressIndicator::setStyle(Style style) {
  style_ = style;
  setNeedsDisplay();
}

void ProgressIndicator::setDoubleValue(double value) {
  value_ = value;
  setNeedsDisplay();
}

void ProgressIndicator::setMaxValue(double max) {
  max_ = max;
  setNeedsDisplay();
}

void ProgressIndicator::setIndeterminate(bool indeterminate) {
  indeterminate_ = indeterminate;
  setNeedsDisplay();
}

void ProgressIndicator::setDisplayedWhenStopped(bool displayed) {
  displayedWhenStopped_ = displayed;
  setNeedsDisplay();
}

void ProgressIndicator::advanceAnimation() {
  // 1200 is a multiple of the spinner's 12 spokes, so the wrap does not show there: step 1199 has
  // spoke 11 darkest, step 0 spoke 0.
  phase_ = (phase_ + 1) % 1200;
  setNeedsDisplay();
}

// A second call while animating returns at once, so there is never more than one timer. The step
// is not reset, so a restart goes on from where the last run stopped.
void ProgressIndicator::startAnimation() {
  if (animating_) return;
  animating_ = true;
  setNeedsDisplay();
  // Only a display shows the movement; headless the flag is all there is.
  if (!Application::hasDisplay()) return;
  auto timer = platform::dispatch::Source::timer(platform::dispatch::Queue::main());
  // A weak reference, so the timer does not keep the indicator alive; a tick that finds it gone
  // does nothing.
  std::weak_ptr<View> weak = weak_from_this();
  timer->setEventHandler([weak] {
    if (auto self = std::static_pointer_cast<ProgressIndicator>(weak.lock())) {
      self->advanceAnimation();
    }
  });
  timer->setTimer(platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW,
                                                   std::chrono::milliseconds(80)),
                  std::chrono::milliseconds(80));
  // Resumed last, once handler and schedule are set. At 80 ms a step, the spinner's twelve steps
  // take 960 ms a turn.
  timer->resume();
  timer_ = std::move(timer);
}

void ProgressIndicator::stopAnimation() {
  if (!animating_) return;
  animating_ = false;
  if (timer_) std::static_pointer_cast<platform::dispatch::Source>(timer_)->cancel();
  timer_.reset();
  setNeedsDisplay();
}

void ProgressIndicator::drawRect(Canvas& canvas, const Rect&) {
  const Rect b = bounds();
  if (style_ == Style::Spinning) {
    if (!animating_ && !displayedWhenStopped_) return;
    // Twelve spokes, the leading one darkest, turning one spoke per step.
    const double cx = b.width() / 2, cy = b.height() / 2;
    const double outer = std::min(cx, cy) - 1, inner = outer * 0.45;
    const double width = std::max(1.5, outer * 0.22);
    for (int i = 0; i < 12; ++i) {
      // Spoke 0 points straight up and the angle grows clockwise, since y points down: spoke 3
      // points right.
      const double angle = (i / 12.0) * 2 * M_PI;
      // The % operator keeps the sign of a negative left side, hence the added 12. At step 1,
      // spoke 1 has age 0 and shade 0.15, while spoke 0 gives -1, then 11, and shade 0.81.
      const int age = ((i - phase_) % 12 + 12) % 12;
      const double shade = animating_ ? 0.15 + 0.06 * age : 0.6;
      Path spoke;
      spoke.moveTo({cx + inner * std::sin(angle), cy - inner * std::cos(angle)});
      spoke.lineTo({cx + outer * std::sin(angle), cy - outer * std::cos(angle)});
      canvas.stroke(spoke, Color::white(std::min(shade, 0.85)), width);
    }
    return;
  }
  const Path track = Path::roundedRect(b.insetBy(0.5, 0.5), 3, 3);
  canvas.fill(track, Color::white(0.88));
  // A maximum of 0 or less has no meaningful fraction, so it is shown as indeterminate and the
  // division below is not reached.
  if (indeterminate_ || max_ <= 0) {
    // The indeterminate bar: a light bar with a darker stripe that moves while animating.
    canvas.fill(track, Color{0.55, 0.70, 0.95, 1});
    const double stripe = std::max(8.0, b.width() / 4);
    // The stripe runs from just outside the left end to the right end, then starts over. In a bar
    // 200 wide the stripe is 50 and the travel 250: step 0 gives x = 0, step 33 gives 198, step 34
    // gives -46.
    const double travel = b.width() + stripe;
    // At step 0 the stripe starts at the left end (a still picture shows the mode too).
    const double x = std::fmod(phase_ * 6.0 + stripe, travel) - stripe;
    // The clip cuts off the part of the stripe beyond either end; restoring the state lifts it
    // before the outline is stroked.
    canvas.saveState();
    canvas.clip(b.insetBy(0.5, 0.5));
    canvas.fill(Path::roundedRect(Rect::make(x, 0.5, stripe, b.height() - 1), 3, 3),
                Color{0.10, 0.45, 0.95, 1});
    canvas.restoreState();
  } else {
    // Values outside the range show an empty or full bar. In a bar 200 wide, 30 of 120 gives 0.25
    // and a fill of 199 * 0.25 = 49.75.
    const double fraction = std::clamp(value_ / max_, 0.0, 1.0);
    if (fraction > 0) {
      canvas.fill(
          Path::roundedRect(Rect::make(0.5, 0.5, (b.width() - 1) * fraction, b.height() - 1), 3, 3),
          Color{0.10, 0.45, 0.95, 1});
    }
  }
  canvas.stroke(track, Color::white(0.65), 1.0);
}

void TextView::setMarkup(std::string markup) {
  markup_ = std::move(markup);
  // The old ranges are offsets into the replaced text and would make the wrong places clickable.
  links_.clear();
  setNeedsDisplay();
}

void TextView::setAttributedString(const platform::foundation::AttributedString& text) {
  // Must come before the loop, as setMarkup clears the links.
  setMarkup(markupFromAttributedString(text));
  // Counts bytes of the unescaped run text, the same measure textIndexAt answers in. The runs "See
  // " and a linked "docs" give the range 4 to 8, end excluded; an & counts as one byte although
  // its markup is longer.
  std::size_t offset = 0;
  for (const auto& run : text.runs()) {
    if (run.attributes.link)
      links_.push_back({offset, offset + run.text.size(), *run.attributes.link});
    offset += run.text.size();
  }
}

void TextView::setTextContainerInset(Size inset) {
  inset_ = inset;
  setNeedsDisplay();
}

std::optional<std::string> TextView::linkAt(Point point) const {
  if (links_.empty()) return std::nullopt;
  // The same inset as in drawRect, so lines wrap here as they do on screen and a point meets the
  // character drawn there.
  const Rect text = bounds().insetBy(inset_.width, inset_.height);
  const auto index =
      textIndexAt(layout(), text.width(), {point.x - text.minX(), point.y - text.minY()});
  if (!index) return std::nullopt;
  for (const LinkRange& range : links_) {
    if (*index >= range.begin && *index < range.end) return range.link;
  }
  return std::nullopt;
}

void TextView::mouseDown(Point point) {
  // Holds its own copy of the link, so it stays valid even if the handler replaces the view's
  // text.
  const auto link = linkAt(point);
  if (!link) return;
  if (linkHandler_)
    linkHandler_(*link);
  else
    openURL(*link);
}

// Builds one span per styled run; a run with neither colour nor link is added as escaped text
// alone. A run's own colour takes precedence over the link blue, but a link is underlined either
// way.
std::string markupFromAttributedString(const platform::foundation::AttributedString& text) {
  auto hex = [](double v) {
    static const char digits[] = "0123456789ABCDEF";
    // Adding 0.5 rounds to the nearest whole number: 0.5 gives 128, written as 80. The clamp keeps
    // n within 0 to 255 and so both digit lookups inside the table.
    const int n = static_cast<int>(std::clamp(v, 0.0, 1.0) * 255 + 0.5);
    return std::string{digits[n >> 4], digits[n & 15]};
  };
  std::string markup;
  for (const auto& run : text.runs()) {
    const auto& a = run.attributes;
    std::string attributes;
    if (a.color) {
      attributes +=
          " foreground=\"#" + hex(a.color->red) + hex(a.color->green) + hex(a.color->blue) + "\"";
    } else if (a.link) {
      attributes += " foreground=\"#0068DA\"";
    }
    if (a.link) attributes += " underline=\"single\"";
    if (attributes.empty())
      markup += escapeMarkup(run.text);
    else
      markup += "<span" + attributes + ">" + escapeMarkup(run.text) + "</span>";
  }
  return markup;
}

void TextView::setFont(Font font) {
  font_ = std::move(font);
  setNeedsDisplay();
}

void TextView::setDrawsBackground(bool draws) {
  drawsBackground_ = draws;
  setNeedsDisplay();
}

void TextView::setBackgroundColor(Color color) {
  background_ = color;
  setNeedsDisplay();
}

void TextView::drawRect(Canvas& canvas, const Rect& dirty) {
  // Fills just the part to be redrawn, while the text below is laid out over the whole inset
  // bounds so that its wrapping does not depend on that part.
  if (drawsBackground_) canvas.fill(dirty, background_);
  canvas.drawText(layout(), bounds().insetBy(inset_.width, inset_.height));
}

}  // namespace platform::ui
