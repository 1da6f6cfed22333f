#include "platform/ui/ViewController.h"

namespace platform::ui {

// Out of line: the class's type information lives in the window layer alone.
ViewController::~ViewController() = default;

}  // namespace platform::ui
