#pragma once

namespace platform::ui {

// A top-level window of the window system.
class __attribute__((visibility("default"))) Window {
 public:
  virtual ~Window() = default;
};

}  // namespace platform::ui
