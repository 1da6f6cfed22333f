#pragma once

// The controls the installer's window and alerts use: labels and text fields, buttons, image
// views, a progress bar and a text view. They draw themselves with the Canvas; a control's
// action is a callback its owner sets (the target-action pair of the window system).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/AttributedString.h"

#include "platform/ui/View.h"

namespace platform::ui {

class Control : public View {
 public:
  using Action = std::function<void(Control& sender)>;
  using View::View;

  void setAction(Action action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }
  // Sends the action; false when there is none or the control is disabled.
  bool sendAction();

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);

 private:
  Action action_;
  bool enabled_ = true;
};

// A label or an entry field. Its text is plain unless set as markup.
class TextField : public Control {
 public:
  using Control::Control;

  const std::string& stringValue() const { return text_; }
  void setStringValue(std::string text);
  // Pango markup shown in place of the plain text (links are drawn in the markup's styling).
  void setMarkupValue(std::string markup);
  const std::string& markupValue() const { return markup_; }

  Font font() const { return font_; }
  void setFont(Font font);
  Color textColor() const { return textColor_; }
  void setTextColor(Color color);
  TextLayout::Align alignment() const { return align_; }
  void setAlignment(TextLayout::Align align);

  bool isEditable() const { return editable_; }
  void setEditable(bool editable);
  // A secure field shows one bullet per character.
  bool isSecure() const { return secure_; }
  void setSecure(bool secure);
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool draws);
  bool isBezeled() const { return bezeled_; }
  void setBezeled(bool bezeled);

  // Called after the user changed the text (with a display); the model's way to follow edits.
  void setTextDidChange(std::function<void(const std::string&)> callback) {
    didChange_ = std::move(callback);
  }
  // The user's edit: stores the text and reports it.
  void userDidEdit(std::string text);

  void drawRect(Canvas& canvas, const Rect& dirty) override;
  TextLayout layout() const;

  // Set by a window that shows a native entry over this field: the field then draws only its
  // frame, the entry its text.
  void setHasNativeEditor(bool has) { nativeEditor_ = has; }
  bool hasNativeEditor() const { return nativeEditor_; }

 private:
  bool nativeEditor_ = false;
  std::string text_;
  std::string markup_;
  Font font_ = Font::system();
  Color textColor_ = Color::black();
  TextLayout::Align align_ = TextLayout::Align::Left;
  bool editable_ = false;
  bool secure_ = false;
  bool drawsBackground_ = false;
  bool bezeled_ = false;
  std::function<void(const std::string&)> didChange_;
};

// Pango markup for the runs: each run's colour, links in the link colour and underlined.
std::string markupFromAttributedString(const platform::foundation::AttributedString& text);

// A text field that takes input: editable, bezeled, with a background.
std::shared_ptr<TextField> makeEntryField(Rect frame, bool secure = false);
// A label: not editable, no bezel, no background.
std::shared_ptr<TextField> makeLabel(Rect frame, std::string text, Font font = Font::system());

class Button : public Control {
 public:
  explicit Button(Rect frame = {}, std::string title = {});

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  // "\r" for the default button of a window or alert.
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(std::string key);
  // Tag: an alert's buttons answer their response through it.
  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }

  // An image shown in place of the title; a button without a border draws the image alone
  // (an icon button).
  std::shared_ptr<Image> image() const { return image_; }
  void setImage(std::shared_ptr<Image> image);
  bool isBordered() const { return bordered_; }
  void setBordered(bool bordered);

  // What a click does: sends the action (when enabled).
  bool performClick() { return sendAction(); }
  void mouseDown(Point point) override;
  void drawRect(Canvas& canvas, const Rect& dirty) override;

 private:
  std::string title_;
  std::string keyEquivalent_;
  long tag_ = 0;
  std::shared_ptr<Image> image_;
  bool bordered_ = true;
};

class ImageView : public View {
 public:
  using View::View;
  std::shared_ptr<Image> image() const { return image_; }
  void setImage(std::shared_ptr<Image> image);
  // The image scaled to fit the bounds, keeping its proportions, centred.
  void drawRect(Canvas& canvas, const Rect& dirty) override;

 private:
  std::shared_ptr<Image> image_;
};

// A progress bar, or a spinning busy indicator. An animating indicator moves (the bar's
// indeterminate stripe, the spinner's spokes) on a timer of the main queue while a display is
// open; headless it only records that it animates.
class ProgressIndicator : public View {
 public:
  enum class Style { Bar, Spinning };
  using View::View;
  ~ProgressIndicator() override;
  Style style() const { return style_; }
  void setStyle(Style style);
  double doubleValue() const { return value_; }
  void setDoubleValue(double value);
  double maxValue() const { return max_; }
  void setMaxValue(double max);
  bool isIndeterminate() const { return indeterminate_; }
  void setIndeterminate(bool indeterminate);
  bool isAnimating() const { return animating_; }
  void startAnimation();
  void stopAnimation();
  // A spinner that does not animate is drawn only when this is set (default: not drawn).
  bool isDisplayedWhenStopped() const { return displayedWhenStopped_; }
  void setDisplayedWhenStopped(bool displayed);
  // The step of the animation (advanced by the timer).
  int animationPhase() const { return phase_; }
  void advanceAnimation();
  void drawRect(Canvas& canvas, const Rect& dirty) override;

 private:
  Style style_ = Style::Bar;
  double value_ = 0;
  double max_ = 100;
  bool indeterminate_ = false;
  bool animating_ = false;
  bool displayedWhenStopped_ = false;
  int phase_ = 0;
  std::shared_ptr<void> timer_;
};

// A multi-line text in markup, drawn inset by textContainerInset.
class TextView : public View {
 public:
  using View::View;
  const std::string& markup() const { return markup_; }
  void setMarkup(std::string markup);
  // Shows the runs' text with their colours; linked runs are drawn as links and a press on one
  // calls the link handler (by default the desktop opens the address).
  void setAttributedString(const platform::foundation::AttributedString& text);
  // The link under a point of the view, if any.
  std::optional<std::string> linkAt(Point point) const;
  void setLinkHandler(std::function<void(const std::string& link)> handler) {
    linkHandler_ = std::move(handler);
  }
  void mouseDown(Point point) override;
  // Space between the bounds and the text, on each side.
  Size textContainerInset() const { return inset_; }
  void setTextContainerInset(Size inset);
  Font font() const { return font_; }
  void setFont(Font font);
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool draws);
  Color backgroundColor() const { return background_; }
  void setBackgroundColor(Color color);
  bool isEditable() const { return editable_; }
  void setEditable(bool editable) { editable_ = editable; }
  TextLayout layout() const { return {markup_, font_, Color::black(), TextLayout::Align::Left}; }
  void drawRect(Canvas& canvas, const Rect& dirty) override;

  // The platform's control background colour.
  static Color controlBackgroundColor() { return Color::white(1.0); }

 private:
  struct LinkRange {
    std::size_t begin, end;
    std::string link;
  };
  std::string markup_;
  std::vector<LinkRange> links_;
  std::function<void(const std::string&)> linkHandler_;
  Size inset_;
  Font font_ = Font::system();
  bool drawsBackground_ = true;
  Color background_ = controlBackgroundColor();
  bool editable_ = true;
};

}  // namespace platform::ui
