#pragma once

// The one way views draw: a Cairo image surface with paths, linear gradients, strokes and Pango
// text. What a canvas holds can be read back pixel by pixel and encoded as PNG, so tests check
// drawing without a display.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace platform::ui {

// A path of straight segments.
class Path {
 public:
  // A rectangle with rounded corners (radii 0 give a plain rectangle).
  static Path roundedRect(const Rect& rect, double xRadius, double yRadius);
  static Path rect(const Rect& r) { return roundedRect(r, 0, 0); }

  void moveTo(Point p);
  void lineTo(Point p);
  void curveTo(Point c1, Point c2, Point end);
  void close();

 private:
  friend class Canvas;
  enum class Op { Move, Line, Curve, Close };
  struct Element {
    Op op;
    Point p[3];
  };
  std::vector<Element> elements_;
};

// Two colours blended linearly.
struct Gradient {
  Color start;
  Color end;
};

// A font: family, size in points, weight.
struct Font {
  std::string family = "DejaVu Sans";
  double size = 13;
  bool bold = false;

  // The font of that family when the system has it (a family name as fontconfig knows it, or a
  // PostScript-style "Family-Style" name whose style is "Bold" or "Regular"), else nullopt.
  static std::optional<Font> named(const std::string& name, double size);
  static Font system(double size = 13) { return {"DejaVu Sans", size, false}; }
  static Font boldSystem(double size = 13) { return {"DejaVu Sans", size, true}; }
  static double smallSystemFontSize() { return 11; }
  static double systemFontSize() { return 13; }
};

// Text to lay out: Pango markup (escape plain text with escapeMarkup) in a font, wrapped at a
// width when one is given.
struct TextLayout {
  std::string markup;
  Font font;
  Color color = Color::black();
  enum class Align { Left, Center, Right } align = Align::Left;
};

// Plain text made safe for markup.
std::string escapeMarkup(const std::string& text);
// Whether Pango accepts the markup.
bool isValidMarkup(const std::string& markup);
// Width and height of the laid-out text, wrapped at `maxWidth` (0: no wrapping).
Size measureText(const TextLayout& text, double maxWidth);
// The byte offset, in the text without markup, of the character under `point` (relative to the
// text's top-left corner), or nullopt when the point is beside the text.
std::optional<std::size_t> textIndexAt(const TextLayout& text, double maxWidth, Point point);

// Bytes of an image in memory, RGBA by pixel.
struct PixelColor {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
  friend bool operator==(const PixelColor&, const PixelColor&) = default;
};

class Image;

class Canvas {
 public:
  // A transparent canvas of width x height pixels (at least 1 x 1).
  Canvas(int width, int height);
  // Draws through a context someone else owns (the window system's), of the given size.
  Canvas(cairo_t* cr, int width, int height);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  void saveState();
  void restoreState();
  void translate(double dx, double dy);
  // Limits drawing to the rectangle (until the state is restored).
  void clip(const Rect& rect);
  // Multiplies the alpha of what is drawn until the matching endGroup.
  void beginGroup();
  void endGroup(double alpha);

  void fill(const Path& path, const Color& color);
  void fill(const Rect& rect, const Color& color) { fill(Path::rect(rect), color); }
  // Strokes the path centred on its outline.
  void stroke(const Path& path, const Color& color, double lineWidth);
  // Fills the path with the gradient at `angleDegrees` measured anticlockwise from the x axis
  // as a viewer sees it: at 90 the start colour lies at the bottom edge of the path's bounds and
  // the end colour at the top (the canvas's y axis points down).
  void drawLinearGradient(const Path& path, const Gradient& gradient, double angleDegrees);
  void drawText(const TextLayout& text, const Rect& rect);
  void drawImage(const Image& image, const Rect& rect);

  PixelColor pixel(int x, int y) const;
  // The picture as PNG.
  std::vector<std::uint8_t> pngData() const;
  // Writes the PNG; false when the file could not be written.
  bool writePNG(const std::string& path) const;

  cairo_t* cairo() const { return cr_; }

 private:
  void applyPath(const Path& path);
  int width_;
  int height_;
  cairo_surface_t* surface_;
  cairo_t* cr_;
  bool owned_ = true;
};

// A bitmap image (a PNG file or the picture of a canvas).
class Image {
 public:
  // nullptr when the file is not a PNG image.
  static std::shared_ptr<Image> fromPNGFile(const std::string& path);
  static std::shared_ptr<Image> fromPNGData(const std::vector<std::uint8_t>& data);
  static std::shared_ptr<Image> fromCanvas(const Canvas& canvas);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  Size size() const;
  std::vector<std::uint8_t> pngData() const;
  cairo_surface_t* surface() const { return surface_; }

 private:
  explicit Image(cairo_surface_t* surface) : surface_(surface) {}
  cairo_surface_t* surface_;
};

}  // namespace platform::ui
