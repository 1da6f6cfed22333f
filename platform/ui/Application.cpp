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
std::function<void()>& quitHandler() {
  static auto& handler = *new std::function<void()>();
  return handler;
}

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
    // Bounded: a window that animates always has its next frame pending, and the loop would
    // never find itself idle.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
  platform::dispatch::RunLoop::main().drainPending();
}

void Application::setQuitHandler(std::function<void()> handler) {
  quitHandler() = std::move(handler);
}

bool Application::runUntil(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (hasDisplay()) {
      // A tick wakes the loop for the next check when nothing else happens.
      GSource* tick = g_timeout_source_new(20);
      g_source_set_callback(
          tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, nullptr);
      g_main_context_iteration(nullptr, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    } else {
      platform::dispatch::RunLoop::main().runUntil(
          std::chrono::system_clock::now() + std::chrono::milliseconds(20), false);
    }
  }
  return true;
}

void Application::requestQuit() {
  // A copy: the handler may replace itself.
  const std::function<void()> handler = quitHandler();
  if (handler) {
    handler();
  } else {
    stop();
  }
}

}  // namespace platform::ui
