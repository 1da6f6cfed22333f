// One real window under a virtual X server: GTK shows the content view, the main queue runs from
// GLib's loop when another thread posts to it, and the picture GTK renders is not blank.

#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRoot.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

// The display libraries are built without frame pointers: the fast unwinder loses their frames,
// and with them the leak suppressions of the GTK stack that match by library.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace platform::ui {
namespace {

std::optional<std::string> findXvfb() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/Xvfb";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Draws blue and reports its first drawing.
class Marker : public View {
 public:
  using View::View;
  std::function<void()> onFirstDraw;
  void drawRect(Canvas& canvas, const Rect&) override {
    canvas.fill(bounds(), Color{0, 0, 1, 1});
    if (auto f = std::exchange(onFirstDraw, nullptr)) f();
  }
};

// Types into the first entry of the window, as the user would.
void typeIntoEntry(GtkWidget* widget, const char* text) {
  if (GTK_IS_EDITABLE(widget) && !GTK_IS_TEXT(widget)) {
    gtk_editable_set_text(GTK_EDITABLE(widget), text);
    return;
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child)) {
    typeIntoEntry(child, text);
  }
}

bool saveRenderedPNG(GtkWidget* widget, const std::string& path) {
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  const double w = gtk_widget_get_width(widget), h = gtk_widget_get_height(widget);
  gdk_paintable_snapshot(paintable, snapshot, w, h);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  bool saved = false;
  if (node) {
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, nullptr);
    saved = gdk_texture_save_to_png(texture, path.c_str());
    g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  return saved;
}

TEST(Display, RealWindowDrawsItsViewsAndServesTheMainQueue) {
  const auto xvfb = findXvfb();
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  platform::testing::TempRoot root;
  // No socket file (the abstract socket only): the server is killed at the end and would leave
  // one in /tmp/.X11-unix.
  platform::testing::PeerProcess server(*xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-nolisten",
                                                "unix", "-screen", "0", "640x480x24"});
  const auto display = server.readLine();
  ASSERT_TRUE(display) << "Xvfb did not report its display";
  ::setenv("DISPLAY", (":" + *display).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GSK_RENDERER", "cairo", 1);
  // No session bus here: no settings daemon, portal or accessibility bus to reach.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("GTK_A11Y", "none", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  // Whatever the toolkit caches or records stays in the test's root.
  for (const char* name :
       {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const auto dir = root.root() / name;
    std::filesystem::create_directories(dir);
    ::setenv(name, dir.c_str(), 1);
  }
  ASSERT_TRUE(Application::openDisplay());

  auto window = std::make_shared<Window>(Rect::make(0, 0, 320, 200), "Installer");
  auto marker = std::make_shared<Marker>(Rect::make(20, 20, 100, 60));
  window->contentView()->addSubview(marker);
  window->contentView()->addSubview(makeLabel(Rect::make(20, 100, 280, 30), "Orvane Installer"));
  auto password = makeEntryField(Rect::make(20, 150, 200, 30), true);
  window->contentView()->addSubview(password);
  std::string edited;
  password->setTextDidChange([&](const std::string& text) { edited = text; });
  const std::string png = (root.root() / "window.png").string();
  std::atomic<bool> ranFromOtherThread{false};
  bool saved = false;
  bool sheetAttached = false, sheetHidden = false;
  long alertResponse = 0;
  int closeRequests = 0;
  bool keptOpen = false, otherActive = true, urgencyHint = false, requestingAttention = false;
  auto other = std::make_shared<Window>(Rect::make(0, 0, 200, 100), "Chat");
  marker->onFirstDraw = [&] {
    // After the first frame, another thread posts to the main queue: GLib's loop must run it.
    std::thread([&] {
      platform::dispatch::Queue::main()->async([&] {
        ranFromOtherThread = true;
        saved = saveRenderedPNG(static_cast<GtkWidget*>(window->nativeWindow()), png);
        typeIntoEntry(static_cast<GtkWidget*>(window->nativeWindow()), "secret");
        // An alert as a sheet: a transient, modal GTK window of the parent until answered.
        auto alert = Alert::make();
        alert->setMessageText("The system does not meet the requirements.");
        alert->addButtonWithTitle("OK");
        alert->beginSheetModalForWindow(window, [&](long r) { alertResponse = r; });
        auto* sheet = static_cast<GtkWindow*>(alert->window()->nativeWindow());
        sheetAttached = sheet &&
                        gtk_window_get_transient_for(sheet) == GTK_WINDOW(window->nativeWindow()) &&
                        gtk_window_get_modal(sheet) && gtk_widget_get_visible(GTK_WIDGET(sheet));
        alert->buttons()[0]->performClick();
        sheetHidden = sheet && !gtk_widget_get_visible(GTK_WIDGET(sheet));
        // The title bar's close goes to the delegate, which may keep the window.
        window->setShouldClose([&](Window&) {
          ++closeRequests;
          return false;
        });
        gtk_window_close(GTK_WINDOW(window->nativeWindow()));
        keptOpen =
            !window->isClosed() && gtk_widget_get_visible(GTK_WIDGET(window->nativeWindow()));
        // The attention request of a window behind the others: X11's urgency hint, no raise.
        other->orderBack();
        other->requestUserAttention();
        auto* otherNative = GTK_WINDOW(other->nativeWindow());
        otherActive = gtk_window_is_active(otherNative);
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(otherNative));
        if (XWMHints* hints = XGetWMHints(
                gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(otherNative))),
                gdk_x11_surface_get_xid(surface))) {
          urgencyHint = (hints->flags & XUrgencyHint) != 0;
          XFree(hints);
        }
        requestingAttention = other->isRequestingAttention();
        Application::stop();
      });
    }).detach();
  };
  window->makeKeyAndOrderFront();
  ASSERT_NE(window->nativeWindow(), nullptr);
  // A safety net only: the test ends through the posted block.
  const guint safety = g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        Application::stop();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  Application::run();
  g_source_remove(safety);
  EXPECT_TRUE(ranFromOtherThread);
  EXPECT_TRUE(sheetAttached);
  EXPECT_TRUE(sheetHidden);
  EXPECT_EQ(alertResponse, Alert::FirstButtonReturn);
  EXPECT_EQ(closeRequests, 1);
  EXPECT_TRUE(keptOpen);
  EXPECT_EQ(other->attentionRequests(), 1);
  // A window the user is not in gets the hint; the one in use needs no attention.
  EXPECT_EQ(urgencyHint, !otherActive);
  EXPECT_EQ(requestingAttention, !otherActive);
  // The password field's native entry: the field follows what was typed.
  EXPECT_EQ(edited, "secret");
  EXPECT_EQ(password->stringValue(), "secret");
  ASSERT_TRUE(saved);

  const auto image = Image::fromPNGFile(png);
  ASSERT_NE(image, nullptr);
  Canvas canvas(static_cast<int>(image->size().width), static_cast<int>(image->size().height));
  canvas.drawImage(*image, Rect{{0, 0}, image->size()});
  // Not blank: the marker's blue and the window's grey are both there, and the label drew dark
  // pixels of text.
  bool blue = false, grey = false, text = false;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      const PixelColor p = canvas.pixel(x, y);
      blue |= p.blue > 240 && p.red < 15 && p.green < 15;
      grey |= p.red == p.green && p.green == p.blue && p.red > 200 && p.red < 250;
      text |= p.red < 100 && p.green < 100 && p.blue < 100 && p.alpha == 255;
    }
  }
  EXPECT_TRUE(blue);
  EXPECT_TRUE(grey);
  EXPECT_TRUE(text);
  other->close();
  window->close();
  Application::processPendingEvents();
}

}  // namespace
}  // namespace platform::ui
