#pragma once

namespace platform::ui {

// The controller of one view of a window. Concrete controllers derive from it; the window layer
// owns the widgets behind it.
class __attribute__((visibility("default"))) ViewController {
 public:
  virtual ~ViewController() = default;
};

}  // namespace platform::ui
