#include "platform/ui/Application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/dispatch/RunLoop.h"

namespace platform::ui {

namespace {

std::atomic<bool> displayOpen{false};
bool displayTried = false;
int wakeFd = -1;
GMainLoop* mainLoop = nullptr;

// Called on whatever thread posted a block to the main queue.
void wakeMainLoop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

gboolean drainMainQueue(gint fd, GIOCondition, gpointer) {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
  platform::dispatch::RunLoop::main().drainPending();
  return G_SOURCE_CONTINUE;
}

bool named(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

}  // namespace

bool Application::openDisplay() {
  if (displayTried) return displayOpen.load();
  displayTried = true;
  // GTK would otherwise try a default display; a process without one named stays headless.
  if (!named("WAYLAND_DISPLAY") && !named("DISPLAY")) return false;
  if (!gtk_init_check()) return false;
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return false;
  g_unix_fd_add(wakeFd, G_IO_IN, drainMainQueue, nullptr);
  platform::dispatch::RunLoop::setPostHook(wakeMainLoop);
  displayOpen.store(true);
  // Blocks posted before the hook was set.
  wakeMainLoop();
  return true;
}

bool Application::hasDisplay() { return displayOpen.load(); }

void Application::run() {
  if (!hasDisplay()) {
    platform::dispatch::RunLoop::main().run();
    return;
  }
  mainLoop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(mainLoop);
  g_main_loop_unref(mainLoop);
  mainLoop = nullptr;
}

void Application::stop() {
  if (hasDisplay()) {
    // Quitting from another thread: the loop is woken by an idle source on its context.
    g_idle_add_once(
        [](gpointer) {
          if (mainLoop) g_main_loop_quit(mainLoop);
        },
        nullptr);
    return;
  }
  platform::dispatch::RunLoop::main().stop();
}

void Application::processPendingEvents() {
  if (hasDisplay()) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  platform::dispatch::RunLoop::main().drainPending();
}

}  // namespace platform::ui
