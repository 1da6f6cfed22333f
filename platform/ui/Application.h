#pragma once

// The process's connection to the window system. openDisplay connects to the display named by
// WAYLAND_DISPLAY or DISPLAY (GTK 4); a process that never opens one keeps every window, alert
// and sheet headless. With a display, GLib's main loop and the main dispatch queue share the
// main thread: a GLib source woken by an eventfd runs the main queue's blocks as they arrive.

#include <chrono>
#include <functional>

namespace platform::ui {

class Application {
 public:
  // Opens the display once (main thread); false, and headless for good, when there is none.
  static bool openDisplay();
  static bool hasDisplay();
  // Runs the main loop (GLib's with a display, else the main run loop) until stop().
  static void run();
  // Makes run() return; any thread.
  static void stop();
  // Handles what is pending now (window-system events and main-queue blocks) without waiting.
  static void processPendingEvents();
  // The user's request to quit the application (Control-Q in any of its windows): calls the
  // quit handler, which applies the application's own rules; without one, stop().
  static void setQuitHandler(std::function<void()> handler);
  static void requestQuit();
  // Runs the main loop (as run() does) until the condition holds, checked after each event and
  // at least every 20 ms; false when `timeout` passed first (a safety net for scripted runs).
  static bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
};

}  // namespace platform::ui
