#pragma once

namespace platform::foundation {

// A width and a height in points, as the window system measures them.
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

}  // namespace platform::foundation
