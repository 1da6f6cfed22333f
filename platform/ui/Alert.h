#pragma once

// An alert: a message, an informative text, an optional icon and accessory view, and buttons.
// The first button added answers 1000, the next 1001, and so on; the first is the default one.
// Presented as a sheet of a window, or standing alone in a window of its own. The alert keeps
// itself alive while it is shown; a click on a button (performClick, or the pointer with a
// display) ends it and calls the handler once with that button's response.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

namespace platform::ui {

class Alert : public std::enable_shared_from_this<Alert> {
 public:
  static constexpr long FirstButtonReturn = 1000;
  static constexpr long SecondButtonReturn = 1001;
  static constexpr long ThirdButtonReturn = 1002;
  enum class Style { Warning, Informational, Critical };
  using Handler = std::function<void(long response)>;

  static std::shared_ptr<Alert> make() { return std::shared_ptr<Alert>(new Alert()); }
  // The alert of an error: its localised description as the message, its recovery suggestion
  // (else its failure reason) as the informative text, and an "OK" button.
  static std::shared_ptr<Alert> alertWithError(const platform::foundation::Error& error);
  // The application's error presentation: the error's alert on its own, application-modal.
  static std::shared_ptr<Alert> presentError(const platform::foundation::Error& error,
                                             Handler handler = {});

  // Every alert shown now, oldest first: how a test finds the alert code presented, to answer it.
  static std::vector<std::shared_ptr<Alert>> shownAlerts();

  const std::string& messageText() const { return message_; }
  void setMessageText(std::string text) { message_ = std::move(text); }
  const std::string& informativeText() const { return informative_; }
  void setInformativeText(std::string text) { informative_ = std::move(text); }
  Style alertStyle() const { return style_; }
  void setAlertStyle(Style style) { style_ = style; }
  std::shared_ptr<Image> icon() const { return icon_; }
  void setIcon(std::shared_ptr<Image> icon) { icon_ = std::move(icon); }
  std::shared_ptr<View> accessoryView() const { return accessory_; }
  void setAccessoryView(std::shared_ptr<View> view) { accessory_ = std::move(view); }

  std::shared_ptr<Button> addButtonWithTitle(std::string title);
  const std::vector<std::shared_ptr<Button>>& buttons() const { return buttons_; }

  // As a sheet of `parent` (standing alone when there is none).
  void beginSheetModalForWindow(const std::shared_ptr<Window>& parent, Handler handler);
  // In a window of its own.
  void present(Handler handler);
  bool isShown() const { return shown_; }
  // The alert's window, laid out (made on first use).
  std::shared_ptr<Window> window();

 private:
  Alert() = default;
  void layout();
  void finish(long response);

  std::string message_;
  std::string informative_;
  Style style_ = Style::Warning;
  std::shared_ptr<Image> icon_;
  std::shared_ptr<View> accessory_;
  std::vector<std::shared_ptr<Button>> buttons_;
  std::shared_ptr<Window> window_;
  std::weak_ptr<Window> parent_;
  Handler handler_;
  std::shared_ptr<Alert> self_;  // alive while shown
  bool shown_ = false;
};

}  // namespace platform::ui
