#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace platform::ui {

// The controller of one view of a window. Concrete controllers derive from it; the window layer
// owns the widgets behind it.
class __attribute__((visibility("default"))) ViewController {
 public:
  virtual ~ViewController();
  // The view it controls (none until it has one).
  virtual std::shared_ptr<View> view() const { return nullptr; }
};

}  // namespace platform::ui
