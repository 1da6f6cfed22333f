#pragma once

// A panel that lets the user choose files or folders. Shown as a sheet of a window or on its
// own; the handler receives ModalResponseOK (1) with the chosen paths in URLs(), or
// ModalResponseCancel (0). With a display it is GTK's file chooser; headless, a test answers
// through choose() or cancel(), the calls the chooser's buttons make.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Window.h"

namespace platform::ui {

class OpenPanel : public std::enable_shared_from_this<OpenPanel> {
 public:
  using Handler = std::function<void(long response)>;

  static std::shared_ptr<OpenPanel> make() { return std::shared_ptr<OpenPanel>(new OpenPanel()); }
  ~OpenPanel();

  bool canChooseFiles() const { return files_; }
  void setCanChooseFiles(bool can) { files_ = can; }
  bool canChooseDirectories() const { return directories_; }
  void setCanChooseDirectories(bool can) { directories_ = can; }
  bool allowsMultipleSelection() const { return multiple_; }
  void setAllowsMultipleSelection(bool allows) { multiple_ = allows; }

  // As a sheet of `parent` (on its own when there is none).
  void beginSheetModalForWindow(const std::shared_ptr<Window>& parent, Handler handler);
  void begin(Handler handler);
  bool isShown() const { return shown_; }
  // The window the panel is a sheet of, or nullptr.
  std::shared_ptr<Window> sheetParent() const { return parent_.lock(); }

  // The user's choice, in order: refused (false, the panel stays) when empty, when several are
  // given and only one is allowed, or when one does not exist or is of a kind not allowed.
  bool choose(const std::vector<std::string>& paths);
  void cancel();
  const std::vector<std::string>& URLs() const { return urls_; }

  // Every panel shown now, oldest first: how a test finds the panel code opened, to answer it.
  static std::vector<std::shared_ptr<OpenPanel>> shownPanels();

 private:
  OpenPanel() = default;
  void show();
  void finish(long response);

  bool files_ = true;
  bool directories_ = false;
  bool multiple_ = false;
  bool shown_ = false;
  std::vector<std::string> urls_;
  std::weak_ptr<Window> parent_;
  Handler handler_;
  std::shared_ptr<OpenPanel> self_;  // alive while shown
  void* native_ = nullptr;           // the GTK chooser while shown with a display
};

}  // namespace platform::ui
