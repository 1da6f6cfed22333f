/*
 * Draws paths, text, gradients and images through Cairo and Pango, and turns surfaces into PNG
 * bytes and back. A Path only records its steps; the canvas replays them into its Cairo context
 * just before filling or stroking. Measuring, finding a character under a point and drawing all
 * build their text through one helper, so they agree on font and wrapping when given the same
 * width. A canvas either owns its surface or borrows a context from its caller, and this decides
 * what it releases and whether pixels can be read. The y axis points down.
 */
#include "platform/ui/Canvas.h"

#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace platform::ui {

// Runs clockwise on screen from just right of the top left corner. Each radius is capped at half
// its side, so radii of 30 on a 100 by 40 rectangle become 30 and 20. A radius of zero or less on
// either axis gives a plain rectangle.
Path Path::roundedRect(const Rect& r, double xRadius, double yRadius) {
  Path p;
  if (xRadius <= 0 || yRadius <= 0) {
    p.moveTo({r.minX(), r.minY()});
    p.lineTo({r.maxX(), r.minY()});
    p.lineTo({r.maxX(), r.maxY()});
    p.lineTo({r.minX(), r.maxY()});
    p.close();
    return p;
  }
  const double rx = std::min(xRadius, r.width() / 2), ry = std::min(yRadius, r.height() / 2);
  // With a radius of 10 the control points lie about 5.52 from the ends of the arc, along the
  // straight edges.
  constexpr double k = 0.5522847498;  // control distance of a quarter circle
  p.moveTo({r.minX() + rx, r.minY()});
  p.lineTo({r.maxX() - rx, r.minY()});
  p.curveTo({r.maxX() - rx + k * rx, r.minY()}, {r.maxX(), r.minY() + ry - k * ry},
            {r.maxX(), r.minY() + ry});
  p.lineTo({r.maxX(), r.maxY() - ry});
  p.curveTo({r.maxX(), r.maxY() - ry + k * ry}, {r.maxX() - rx + k * rx, r.maxY()},
            {r.maxX() - rx, r.maxY()});
  p.lineTo({r.minX() + rx, r.maxY()});
  p.curveTo({r.minX() + rx - k * rx, r.maxY()}, {r.minX(), r.maxY() - ry + k * ry},
            {r.minX(), r.maxY() - ry});
  p.lineTo({r.minX(), r.minY() + ry});
  p.curveTo({r.minX(), r.minY() + ry - k * ry}, {r.minX() + rx - k * rx, r.minY()},
            {r.minX() + rx, r.minY()});
  p.close();
  return p;
}

void Path::moveTo(Point p) { elements_.push_back({Op::Move, {p, {}, {}}}); }
void Path::lineTo(Point p) { elements_.push_back({Op::Line, {p, {}, {}}}); }
void Path::curveTo(Point c1, Point c2, Point end) {
  elements_.push_back({Op::Curve, {c1, c2, end}});
}
void Path::close() { elements_.push_back({Op::Close, {}}); }

namespace {

void setColor(cairo_t* cr, const Color& c) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

// The caller owns the returned layout and must unref it. The context supplies the font settings;
// nothing is drawn here.
PangoLayout* makeLayout(cairo_t* cr, const TextLayout& text, double maxWidth) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, text.font.family.c_str());
  // An absolute size is in the canvas's own units, so the screen's resolution does not scale it as
  // it would a size in points.
  pango_font_description_set_absolute_size(font, text.font.size * PANGO_SCALE);
  pango_font_description_set_weight(font, text.font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  // Invalid markup is shown as the text it is rather than nothing.
  if (isValidMarkup(text.markup))
    pango_layout_set_markup(layout, text.markup.c_str(), -1);
  else
    pango_layout_set_text(layout, text.markup.c_str(), -1);
  // A width of zero or less means no wrapping, which is how a single line is measured. Otherwise
  // lines break between words, and inside a word only when it does not fit on a line.
  if (maxWidth > 0) {
    pango_layout_set_width(layout, static_cast<int>(maxWidth * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  switch (text.align) {
    case TextLayout::Align::Left:
      pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
      break;
    case TextLayout::Align::Center:
      pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
      break;
    case TextLayout::Align::Right:
      pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
      break;
  }
  return layout;
}

// Cairo delivers the PNG in pieces, so each call appends to the vector passed as the closure.
cairo_status_t appendToVector(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

std::vector<std::uint8_t> encodePNG(cairo_surface_t* surface) {
  std::vector<std::uint8_t> out;
  // Completes any pending drawing before the pixels are read. A failed encoding returns an empty
  // vector, which writePNG and fromPNGData both treat as failure.
  cairo_surface_flush(surface);
  if (cairo_surface_write_to_png_stream(surface, appendToVector, &out) != CAIRO_STATUS_SUCCESS)
    return {};
  return out;
}

struct ReadState {
  const std::vector<std::uint8_t>* data;
  std::size_t offset = 0;
};

// Gives the full length asked for or an error: with 2 bytes left and 4 wanted, nothing is copied.
// The offset grows only after this check, so it cannot pass the end and the subtraction cannot
// wrap round.
cairo_status_t readFromVector(void* closure, unsigned char* data, unsigned int length) {
  auto* state = static_cast<ReadState*>(closure);
  if (state->data->size() - state->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, state->data->data() + state->offset, length);
  state->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Tries the whole name as a family first, so a family with a dash in its own name is found as it
// is. Only then is a Bold or Regular ending split off: "Sans-Bold" becomes the family "Sans" in
// bold. Another ending, such as "-Italic", finds nothing.
std::optional<Font> Font::named(const std::string& name, double size) {
  std::string family = name;
  bool bold = false;
  PangoFontMap* map = pango_cairo_font_map_get_default();  // owned by Pango
  PangoFontFamily** families = nullptr;
  int count = 0;
  pango_font_map_list_families(map, &families, &count);
  auto has = [&](const std::string& wanted) {
    for (int i = 0; i < count; ++i) {
      // Case is ignored in the match, but the returned font keeps the caller's spelling.
      if (g_ascii_strcasecmp(pango_font_family_get_name(families[i]), wanted.c_str()) == 0)
        return true;
    }
    return false;
  };
  bool found = has(family);
  if (!found) {
    if (const auto dash = name.rfind('-'); dash != std::string::npos) {
      const std::string style = name.substr(dash + 1);
      if (style == "Bold" || style == "Regular") {
        family = name.substr(0, dash);
        bold = style == "Bold";
        found = has(family);
      }
    }
  }
  // Frees only the array; the families belong to the font map. The lambda above reads the array,
  // so it must not be called after this.
  g_free(families);
  if (!found) return std::nullopt;
  return Font{family, size, bold};
}

std::string escapeMarkup(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string result(escaped);
  g_free(escaped);
  return result;
}

bool isValidMarkup(const std::string& markup) {
  // Without output arguments this only parses, and the result says whether the markup is well
  // formed.
  return pango_parse_markup(markup.c_str(), -1, 0, nullptr, nullptr, nullptr, nullptr);
}

Size measureText(const TextLayout& text, double maxWidth) {
  // The one-pixel surface exists only to give Pango a context to lay text out in.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = makeLayout(cr, text, maxWidth);
  PangoRectangle logical;
  // Takes the logical box, which includes line height and spacing, rather than the ink. Pango
  // counts in 1024ths of a unit, so a width of 20480 comes back as 20.
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return {static_cast<double>(logical.width) / PANGO_SCALE,
          static_cast<double>(logical.height) / PANGO_SCALE};
}

// The index is a byte offset into the text as shown, with the markup's tags removed, so it cannot
// be used on the markup string itself. Which half of the character was hit is ignored. A point
// outside the text gives nothing.
std::optional<std::size_t> textIndexAt(const TextLayout& text, double maxWidth, Point point) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = makeLayout(cr, text, maxWidth);
  int index = 0, trailing = 0;
  const gboolean inside =
      pango_layout_xy_to_index(layout, static_cast<int>(point.x * PANGO_SCALE),
                               static_cast<int>(point.y * PANGO_SCALE), &index, &trailing);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  if (!inside) return std::nullopt;
  return static_cast<std::size_t>(index);
}

// Sizes below 1 become 1. The surface is made from the members, not the arguments, so the width
// and height must stay declared before the surface, and the surface before the context.
Canvas::Canvas(int width, int height)
    : width_(std::max(width, 1)),
      height_(std::max(height, 1)),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_)),
      cr_(cairo_create(surface_)) {}

// Borrows the context, and its target comes without a new reference, so the destructor must
// release neither. The caller keeps the context alive for as long as the canvas is used.
Canvas::Canvas(cairo_t* cr, int width, int height)
    : width_(std::max(width, 1)),
      height_(std::max(height, 1)),
      surface_(cairo_get_target(cr)),
      cr_(cr),
      owned_(false) {}

Canvas::~Canvas() {
  if (!owned_) return;
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

void Canvas::saveState() { cairo_save(cr_); }
void Canvas::restoreState() { cairo_restore(cr_); }
void Canvas::translate(double dx, double dy) { cairo_translate(cr_, dx, dy); }

// Intersects with the clip already in force, so it can only narrow it; restoreState brings the
// wider one back.
void Canvas::clip(const Rect& rect) {
  cairo_rectangle(cr_, rect.minX(), rect.minY(), rect.width(), rect.height());
  cairo_clip(cr_);
}

void Canvas::beginGroup() { cairo_push_group(cr_); }
void Canvas::endGroup(double alpha) {
  cairo_pop_group_to_source(cr_);
  cairo_paint_with_alpha(cr_, alpha);
}

void Canvas::applyPath(const Path& path) {
  // The context may still hold an earlier path, which would otherwise be painted along with this
  // one.
  cairo_new_path(cr_);
  for (const Path::Element& e : path.elements_) {
    switch (e.op) {
      case Path::Op::Move:
        cairo_move_to(cr_, e.p[0].x, e.p[0].y);
        break;
      case Path::Op::Line:
        cairo_line_to(cr_, e.p[0].x, e.p[0].y);
        break;
      case Path::Op::Curve:
        cairo_curve_to(cr_, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
        break;
      case Path::Op::Close:
        cairo_close_path(cr_);
        break;
    }
  }
}

void Canvas::fill(const Path& path, const Color& color) {
  applyPath(path);
  setColor(cr_, color);
  cairo_fill(cr_);
}

// The line is centred on the path: a vertical line at x = 10 with width 1 covers 9.5 to 10.5.
void Canvas::stroke(const Path& path, const Color& color, double lineWidth) {
  applyPath(path);
  setColor(cr_, color);
  cairo_set_line_width(cr_, lineWidth);
  cairo_stroke(cr_);
}

void Canvas::drawLinearGradient(const Path& path, const Gradient& gradient, double angleDegrees) {
  applyPath(path);
  double x1, y1, x2, y2;
  cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
  const double angle = angleDegrees * M_PI / 180.0;
  // Direction as a viewer sees it; the canvas's y axis points down.
  const double dx = std::cos(angle), dy = -std::sin(angle);
  const double cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
  // Half the box's extent along the direction, so the end colours land on its edges or corners.
  // For a box of 100 by 40, angle 0 gives 50 and runs left to right, 90 gives 20 and runs from
  // bottom to top, and 45 gives about 49.5.
  const double half = std::abs(dx) * (x2 - x1) / 2 + std::abs(dy) * (y2 - y1) / 2;
  cairo_pattern_t* pattern =
      cairo_pattern_create_linear(cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half);
  const Color& s = gradient.start;
  const Color& e = gradient.end;
  cairo_pattern_add_color_stop_rgba(pattern, 0, s.red, s.green, s.blue, s.alpha);
  cairo_pattern_add_color_stop_rgba(pattern, 1, e.red, e.green, e.blue, e.alpha);
  cairo_set_source(cr_, pattern);
  cairo_fill(cr_);
  // The context holds its own reference to the pattern, so this drops only ours.
  cairo_pattern_destroy(pattern);
}

// Wraps at the rectangle's width and cuts off what falls outside it. A rectangle measured with
// measureText at the same width holds all the lines.
void Canvas::drawText(const TextLayout& text, const Rect& rect) {
  saveState();
  clip(rect);
  PangoLayout* layout = makeLayout(cr_, text, rect.width());
  setColor(cr_, text.color);
  cairo_move_to(cr_, rect.minX(), rect.minY());
  pango_cairo_show_layout(cr_, layout);
  g_object_unref(layout);
  restoreState();
}

void Canvas::drawImage(const Image& image, const Rect& rect) {
  const Size size = image.size();
  // An empty image would make the scale below divide by zero.
  if (size.width <= 0 || size.height <= 0) return;
  saveState();
  // Clipped before the move and scale, while the rectangle is still in the canvas's coordinates.
  // The image is stretched to fill it without keeping its proportions: 32 by 32 drawn into 64 by
  // 16 is scaled by 2 and 0.5.
  clip(rect);
  cairo_translate(cr_, rect.minX(), rect.minY());
  cairo_scale(cr_, rect.width() / size.width, rect.height() / size.height);
  cairo_set_source_surface(cr_, image.surface(), 0, 0);
  cairo_paint(cr_);
  restoreState();
}

// Takes positions in the surface's own pixels, whatever translation is in force. A position
// outside, or a canvas on a borrowed context, gives a default colour.
PixelColor Canvas::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || !owned_) return {};
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  std::uint32_t argb;
  // Cairo stores each pixel as a 32-bit number in the machine's byte order, so it is read as a
  // whole and split by shifts rather than byte by byte.
  std::memcpy(&argb, data + y * stride + x * 4, 4);
  const std::uint8_t a = argb >> 24;
  // Cairo stores colours already multiplied by alpha; this divides it out again, rounding to
  // nearest. With alpha 128 a stored 64 gives (64 * 255 + 64) / 128 = 128. Alpha 0 has no colour
  // to recover and would divide by zero.
  auto unpremultiply = [a](std::uint32_t c) -> std::uint8_t {
    return a == 0 ? 0 : static_cast<std::uint8_t>((c * 255 + a / 2) / a);
  };
  return {unpremultiply((argb >> 16) & 0xff), unpremultiply((argb >> 8) & 0xff),
          unpremultiply(argb & 0xff), a};
}

std::vector<std::uint8_t> Canvas::pngData() const { return encodePNG(surface_); }

bool Canvas::writePNG(const std::string& path) const {
  const std::vector<std::uint8_t> data = pngData();
  // Checked before the file is opened, because opening truncates it; a failed encoding leaves an
  // existing file as it was.
  if (data.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // The stream remembers an earlier failure to open or write, so this one test covers all three
  // steps.
  return static_cast<bool>(out.flush());
}

std::shared_ptr<Image> Image::fromPNGFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  return fromPNGData(data);
}

std::shared_ptr<Image> Image::fromPNGData(const std::vector<std::uint8_t>& data) {
  // May live on the stack, since Cairo reads the whole image before the next call returns.
  ReadState state{&data};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(readFromVector, &state);
  // On failure Cairo returns an error surface, never null, so the status has to be asked. On
  // success the Image takes over the surface and its destructor releases it.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return std::shared_ptr<Image>(new Image(surface));
}

// Copies by encoding and decoding, so later drawing on the canvas does not change the image. The
// result is null when the encoding fails.
std::shared_ptr<Image> Image::fromCanvas(const Canvas& canvas) {
  return fromPNGData(canvas.pngData());
}

Image::~Image() { cairo_surface_destroy(surface_); }

Size Image::size() const {
  return {static_cast<double>(cairo_image_surface_get_width(surface_)),
          static_cast<double>(cairo_image_surface_get_height(surface_))};
}

std::vector<std::uint8_t> Image::pngData() const { return encodePNG(surface_); }

}  // namespace platform::ui
