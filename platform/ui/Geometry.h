#pragma once

// Points, sizes and rectangles of the window layer, in points. The layer's coordinates are the
// canvas's: the origin is the top-left corner and y grows downwards.

#include "platform/foundation/Geometry.h"

namespace platform::ui {

using Size = platform::foundation::Size;

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  Point origin;
  Size size;

  static Rect make(double x, double y, double width, double height) {
    return Rect{{x, y}, {width, height}};
  }
  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  double width() const { return size.width; }
  double height() const { return size.height; }
  bool contains(Point p) const {
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
  Rect insetBy(double dx, double dy) const {
    return make(origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy);
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A colour with components from 0 to 1.
struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;

  static Color white(double w, double alpha = 1) { return {w, w, w, alpha}; }
  static Color black() { return {0, 0, 0, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }
  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform::ui
