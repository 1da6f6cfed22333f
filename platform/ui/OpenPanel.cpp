/*
 * Runs one choice of files or folders from showing to answer. Both ways of beginning store the
 * handler and go through show(), which keeps the panel alive through self_, lists it and, with a
 * display, opens the GTK chooser. The chooser's response signal ends in the same choose() and
 * cancel() that a headless caller uses. Both finish by resetting the state before the handler is
 * called, so URLs() is already settled when it runs.
 */
#include "platform/ui/OpenPanel.h"

#include <gtk/gtk.h>

#include <filesystem>

#include "platform/ui/Application.h"

namespace platform::ui {

namespace {
std::vector<std::weak_ptr<OpenPanel>>& shown() {
  static auto* panels = new std::vector<std::weak_ptr<OpenPanel>>();
  return *panels;
}
}  // namespace

std::vector<std::shared_ptr<OpenPanel>> OpenPanel::shownPanels() {
  std::vector<std::shared_ptr<OpenPanel>> result;
  for (const auto& weak : shown()) {
    // Finishing does not take a panel off the list, so closed ones are filtered here; expired
    // entries are erased by the next show().
    if (auto panel = weak.lock(); panel && panel->isShown()) result.push_back(panel);
  }
  return result;
}

OpenPanel::~OpenPanel() {
  if (native_) g_object_unref(native_);
}

void OpenPanel::beginSheetModalForWindow(const std::shared_ptr<Window>& parent, Handler handler) {
  if (shown_) return;
  parent_ = parent;
  handler_ = std::move(handler);
  show();
}

void OpenPanel::begin(Handler handler) {
  if (shown_) return;
  parent_.reset();
  handler_ = std::move(handler);
  show();
}

void OpenPanel::show() {
  shown_ = true;
  self_ = shared_from_this();
  urls_.clear();
  auto& panels = shown();
  std::erase_if(panels, [this](const auto& weak) {
    auto panel = weak.lock();
    return !panel || panel.get() == this;  // a panel shown again is listed once
  });
  panels.push_back(self_);
  if (!Application::hasDisplay()) return;
  // The folder action needs files to be switched off; any other combination opens files.
  const bool folders = directories_ && !files_;
  GtkWindow* transient = nullptr;
  if (auto parent = parent_.lock()) transient = static_cast<GtkWindow*>(parent->nativeWindow());
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Open", transient,
      folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple_);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), transient != nullptr);
  native_ = chooser;
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     auto* panel = static_cast<OpenPanel*>(data);
                     if (response != GTK_RESPONSE_ACCEPT) {
                       panel->cancel();
                       return;
                     }
                     std::vector<std::string> paths;
                     GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                     for (guint i = 0, n = g_list_model_get_n_items(files); i < n; ++i) {
                       GFile* file = G_FILE(g_list_model_get_item(files, i));
                       if (char* path = g_file_get_path(file)) {
                         paths.emplace_back(path);
                         g_free(path);
                       }
                       g_object_unref(file);
                     }
                     g_object_unref(files);
                     // The chooser has already responded, so a refused selection ends as a cancel.
                     // Files without a local path are left out above, which can make the list
                     // empty.
                     if (!panel->choose(paths)) panel->cancel();
                   }),
                   this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

bool OpenPanel::choose(const std::vector<std::string>& paths) {
  if (!shown_ || paths.empty() || (paths.size() > 1 && !multiple_)) return false;
  for (const std::string& path : paths) {
    std::error_code ec;
    // status() follows symbolic links, so a link to a folder counts as a folder.
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return false;
    const bool isDirectory = std::filesystem::is_directory(status);
    if (isDirectory ? !directories_ : !files_) return false;
  }
  urls_ = paths;
  finish(Window::ModalResponseOK);
  return true;
}

void OpenPanel::cancel() {
  if (!shown_) return;
  urls_.clear();
  finish(Window::ModalResponseCancel);
}

void OpenPanel::finish(long response) {
  shown_ = false;
  // self_ may be the last reference, and members are still used below, so a local keeps the panel
  // alive until the return.
  auto keep = std::move(self_);
  if (native_) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native_));
    g_object_unref(native_);
    native_ = nullptr;
  }
  parent_.reset();
  // Taken out of the member before the call, so a handler that begins the panel again does not
  // replace the function that is running.
  if (Handler handler = std::move(handler_)) handler(response);
}

}  // namespace platform::ui
