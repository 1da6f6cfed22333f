/*
 * Lays out an alert's window on demand and carries the alert from being shown to being answered.
 * Both ways of presenting enter it in one process-wide list and give it a reference to itself; a
 * button's action leads to finish, which undoes both and then calls the handler. The window is
 * built once, so text, icon, accessory or buttons set after that do not reach it. The list has no
 * lock, so these calls belong on one thread.
 */
#include "platform/ui/Alert.h"

#include <algorithm>

namespace platform::ui {

namespace {
// Holds weak references, so being listed does not keep an alert alive. The vector is never
// destroyed and stays usable while the process exits.
std::vector<std::weak_ptr<Alert>>& shown() {
  static auto* alerts = new std::vector<std::weak_ptr<Alert>>();
  return *alerts;
}
constexpr double kWidth = 420;
constexpr double kMargin = 20;
constexpr double kIcon = 64;
constexpr double kButtonHeight = 28;
}  // namespace

std::shared_ptr<Alert> Alert::alertWithError(const platform::foundation::Error& error) {
  auto alert = make();
  alert->setMessageText(error.localizedDescription());
  if (auto suggestion = error.localizedRecoverySuggestion())
    alert->setInformativeText(*suggestion);
  else if (auto reason = error.localizedFailureReason())
    alert->setInformativeText(*reason);
  alert->addButtonWithTitle("OK");
  return alert;
}

std::shared_ptr<Alert> Alert::presentError(const platform::foundation::Error& error,
                                           Handler handler) {
  auto alert = alertWithError(error);
  alert->present(std::move(handler));
  return alert;
}

// Returns owning copies, so a caller can answer the alerts while walking the result, although each
// answer removes an entry from the list behind it.
std::vector<std::shared_ptr<Alert>> Alert::shownAlerts() {
  std::vector<std::shared_ptr<Alert>> result;
  for (const auto& weak : shown()) {
    if (auto alert = weak.lock(); alert && alert->isShown()) result.push_back(alert);
  }
  return result;
}

std::shared_ptr<Button> Alert::addButtonWithTitle(std::string title) {
  auto button = std::make_shared<Button>(Rect{}, std::move(title));
  // Counted before the button is stored: with two buttons present, the third gets 1000 + 2 = 1002.
  const long response = FirstButtonReturn + static_cast<long>(buttons_.size());
  button->setTag(response);
  if (buttons_.empty()) button->setKeyEquivalent("\r");
  // The alert owns the button and the button owns its action; a strong reference here would be a
  // cycle that never ends.
  std::weak_ptr<Alert> weak = weak_from_this();
  button->setAction([weak, response](Control&) {
    if (auto alert = weak.lock()) alert->finish(response);
  });
  buttons_.push_back(button);
  return button;
}

std::shared_ptr<Window> Alert::window() {
  if (!window_) layout();
  return window_;
}

void Alert::layout() {
  // Without a button nobody could answer the alert.
  if (buttons_.empty()) addButtonWithTitle("OK");
  // The text starts at 20 + 64 + 16 = 100, which leaves 420 - 100 - 20 = 300 for its width.
  const double textX = kMargin + kIcon + 16;
  const double textWidth = kWidth - textX - kMargin;
  auto content = std::make_shared<View>();
  double y = kMargin;
  auto iconView = std::make_shared<ImageView>(Rect::make(kMargin, kMargin, kIcon, kIcon));
  iconView->setImage(icon_);
  content->addSubview(iconView);

  // Measuring reads markup, so plain text is escaped first.
  TextLayout message{escapeMarkup(message_), Font::boldSystem(), Color::black(),
                     TextLayout::Align::Left};
  const double messageHeight = measureText(message, textWidth).height;
  auto messageField =
      makeLabel(Rect::make(textX, y, textWidth, messageHeight), message_, Font::boldSystem());
  content->addSubview(messageField);
  y += messageHeight + 8;
  if (!informative_.empty()) {
    const Font small = Font::system(Font::smallSystemFontSize());
    const double h =
        measureText({escapeMarkup(informative_), small, Color::black(), TextLayout::Align::Left},
                    textWidth)
            .height;
    content->addSubview(makeLabel(Rect::make(textX, y, textWidth, h), informative_, small));
    y += h + 8;
  }
  if (accessory_) {
    const Rect a = accessory_->frame();
    accessory_->setFrame(Rect::make(textX, y, a.width(), a.height()));
    content->addSubview(accessory_);
    y += a.height() + 8;
  }
  // Keeps the buttons below the icon when the text is short: at least 20 + 64 + 8 = 92, plus 8, so
  // the row starts no higher than 100.
  y = std::max(y, kMargin + kIcon + 8) + 8;
  // Buttons go from right to left, so the first one added sits rightmost. At the minimum width the
  // first starts at 320 and the second at 232.
  double x = kWidth - kMargin;
  for (const auto& button : buttons_) {
    const TextLayout title{escapeMarkup(button->title()), Font::system(), Color::black(),
                           TextLayout::Align::Center};
    const double w = std::max(80.0, measureText(title, 0).width + 28);
    x -= w;
    button->setFrame(Rect::make(x, y, w, kButtonHeight));
    content->addSubview(button);
    x -= 8;
  }
  const double height = y + kButtonHeight + kMargin;
  window_ = std::make_shared<Window>(Rect::make(0, 0, kWidth, height), message_);
  window_->setContentView(content);
  content->setFrame(Rect::make(0, 0, kWidth, height));
}

void Alert::beginSheetModalForWindow(const std::shared_ptr<Window>& parent, Handler handler) {
  // A second call while shown does nothing, and its handler is dropped.
  if (shown_) return;
  if (!parent) {
    present(std::move(handler));
    return;
  }
  shown_ = true;
  self_ = shared_from_this();
  shown().push_back(self_);
  handler_ = std::move(handler);
  parent_ = parent;
  parent->beginSheet(window(), nullptr);
}

void Alert::present(Handler handler) {
  if (shown_) return;
  shown_ = true;
  self_ = shared_from_this();
  shown().push_back(self_);
  handler_ = std::move(handler);
  window()->makeKeyAndOrderFront();
}

void Alert::finish(long response) {
  if (!shown_) return;
  shown_ = false;
  // Takes over the alert's reference to itself, so the object lasts until this function returns
  // even if nobody else holds it.
  auto keep = std::move(self_);
  std::erase_if(shown(), [this](const std::weak_ptr<Alert>& a) {
    auto alert = a.lock();
    return !alert || alert.get() == this;
  });
  // Moved out and called last, when the alert is already closed and unlisted, so the handler may
  // present it again.
  Handler handler = std::move(handler_);
  if (auto parent = parent_.lock()) {
    parent_.reset();
    parent->endSheet(*window_, response);
  } else {
    window_->orderOut();
  }
  if (handler) handler(response);
}

}  // namespace platform::ui
