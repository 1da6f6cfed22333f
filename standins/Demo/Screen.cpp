/*
 * Finds, photographs and operates another program's windows on an X display, as a user at the
 * screen would. `open` makes the one connection the other methods share, with a damage object on
 * the root window that reports drawing. `windowsOf` gives the frames that `capture`, `click`,
 * `pressReturn` and the waiting methods take; a frame is a snapshot, so it must be fetched again
 * after a window moves or changes size. Drawing reports queue up on the connection until a wait or
 * `forgetDrawing` consumes them.
 */
#include "standins/Demo/Screen.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Xlib's macros (None, Status, True, ...) stay in this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <cairo.h>

namespace standins::demo {

// Owns the display connection and what was made on it. The destructor also serves an `open` that
// gave up half way, when `display` or `damage` may still be 0.
struct Screen::Connection {
  Display* display = nullptr;
  ::Window root = 0;
  int damageEvent = 0;
  Damage damage = 0;
  Atom pidAtom = 0, frameExtentsAtom = 0;

  ~Connection() {
    if (!display) return;
    // The damage object has to go while the connection it belongs to is still open.
    if (damage) XDamageDestroy(display, damage);
    XCloseDisplay(display);
  }

  // A window's property of 32-bit items (CARDINAL), empty when it has none.
  std::vector<long> cardinals(::Window window, Atom property) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    // Asks for at most 16 items from the start of the property, enough for the pid (one) and the
    // frame extents (four).
    if (XGetWindowProperty(display, window, property, 0, 16, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      if (type == XA_CARDINAL && format == 32) {
        const auto* items = reinterpret_cast<const long*>(data);  // Xlib hands out longs
        values.assign(items, items + count);
      }
      XFree(data);
    }
    return values;
  }
};

namespace {

// A window may go between the moment it is listed and the moment it is asked about (an alert
// answered, a sheet ended): such a request fails, and the walk goes on with the windows that
// are left. Xlib's own handler would end the process.
int ignoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<Screen> Screen::open(const std::string& name, std::string* why) {
  // The handler holds for the whole process, not just for this connection.
  XSetErrorHandler(ignoreError);
  auto x = std::make_unique<Connection>();
  x->display = XOpenDisplay(name.c_str());
  if (!x->display) {
    if (why) *why = "cannot open the X display " + name;
    return nullptr;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x->display, &event, &error, &major, &minor)) {
    if (why) *why = "the X display " + name + " has no XTest extension";
    return nullptr;
  }
  if (!XDamageQueryExtension(x->display, &x->damageEvent, &error)) {
    if (why) *why = "the X display " + name + " has no Damage extension";
    return nullptr;
  }
  x->root = DefaultRootWindow(x->display);
  // Drawing anywhere on the screen (the windows of a server without a compositor draw straight
  // into the root window's picture).
  x->damage = XDamageCreate(x->display, x->root, XDamageReportRawRectangles);
  x->pidAtom = XInternAtom(x->display, "_NET_WM_PID", False);
  x->frameExtentsAtom = XInternAtom(x->display, "_GTK_FRAME_EXTENTS", False);
  // Waits until the server has handled the requests above, so that drawing after `open` returns is
  // reported.
  XSync(x->display, False);
  std::unique_ptr<Screen> screen(new Screen);
  screen->x_ = std::move(x);
  return screen;
}

bool Screen::reachable(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

// Defined here because destroying the connection needs the complete type.
Screen::~Screen() = default;

// Looks only at the root's direct children, so it finds windows that no window manager has wrapped
// in a frame of its own. Windows without a pid property, or not viewable, are passed over.
std::vector<Screen::Frame> Screen::windowsOf(pid_t pid) {
  std::vector<Frame> frames;
  ::Window rootReturn = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x_->display, x_->root, &rootReturn, &parent, &children, &count)) return frames;
  for (unsigned int i = 0; i < count; ++i) {
    const auto owner = x_->cardinals(children[i], x_->pidAtom);
    if (owner.empty() || owner[0] != pid) continue;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x_->display, children[i], &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    int rx = 0, ry = 0;
    ::Window ignored = 0;
    XTranslateCoordinates(x_->display, children[i], x_->root, 0, 0, &rx, &ry, &ignored);
    Frame f{children[i], rx, ry, attributes.width, attributes.height};
    // GTK draws a shadow inside the window when a compositor shows it; the content is within.
    if (const auto e = x_->cardinals(children[i], x_->frameExtentsAtom); e.size() == 4) {
      // The extents come as left, right, top, bottom. A window at (100, 100) of 852x652 with
      // extents 26, 26, 23, 29 becomes a frame at (126, 123) of 800x600.
      f.x += static_cast<int>(e[0]);
      f.y += static_cast<int>(e[2]);
      f.width -= static_cast<int>(e[0] + e[1]);
      f.height -= static_cast<int>(e[2] + e[3]);
    }
    frames.push_back(f);
  }
  if (children) XFree(children);
  // Largest area first, so the main window comes before its alerts if they are smaller; equal
  // areas keep the server's stacking order.
  std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
    return a.width * a.height > b.width * b.height;
  });
  return frames;
}

namespace {

// One channel of an X pixel scaled to 0..255.
std::uint32_t channel(unsigned long pixel, unsigned long mask) {
  // Without this, a zero mask would lead to an undefined bit count and a division by zero.
  if (!mask) return 0;
  const int shift = __builtin_ctzl(mask);
  const unsigned long max = mask >> shift;
  // With an 8-bit mask the value is unchanged; with a 10-bit mask `max` is 1023, so 1023 gives 255
  // and 512 gives 127.
  return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / max);
}

// The root window's pixels in the rectangle as 0xRRGGBB, row by row; empty when the screen's
// pixels are not 32-bit or the rectangle cannot be read.
std::vector<std::uint32_t> grab(Display* display, ::Window root, int x, int y, int width,
                                int height, std::string* why) {
  std::vector<std::uint32_t> out;
  XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) {
    if (why) *why = "XGetImage failed";
    return out;
  }
  if (image->bits_per_pixel == 32) {
    out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        const unsigned long p = XGetPixel(image, column, row);
        out.push_back(channel(p, image->red_mask) << 16 | channel(p, image->green_mask) << 8 |
                      channel(p, image->blue_mask));
      }
    }
  } else if (why) {
    *why = "the screen's pixels are not 32-bit (" + std::to_string(image->bits_per_pixel) + ")";
  }
  XDestroyImage(image);
  return out;
}

}  // namespace

std::vector<std::uint32_t> Screen::pixels(int x, int y, int width, int height) {
  const int screenWidth = DisplayWidth(x_->display, DefaultScreen(x_->display));
  const int screenHeight = DisplayHeight(x_->display, DefaultScreen(x_->display));
  // The server refuses a rectangle that leaves the root window. On a screen 1920 wide, x 1900 with
  // width 20 is read and width 21 gives an empty result.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > screenWidth ||
      y + height > screenHeight) {
    return {};
  }
  return grab(x_->display, x_->root, x, y, width, height, nullptr);
}

bool Screen::capture(const std::vector<Frame>& frames, const std::string& pngFile,
                     std::string* why) {
  if (frames.empty()) {
    if (why) *why = "no window to capture";
    return false;
  }
  // Takes the smallest rectangle around all frames, including whatever shows between them, and
  // then cuts it to the screen. Frames at (-10, 20) of 400x300 and (350, 100) of 200x100 span
  // -10..550 by 20..320, which leaves a picture of 550x300.
  int left = frames[0].x, top = frames[0].y;
  int right = left + frames[0].width, bottom = top + frames[0].height;
  for (const auto& f : frames) {
    left = std::min(left, f.x);
    top = std::min(top, f.y);
    right = std::max(right, f.x + f.width);
    bottom = std::max(bottom, f.y + f.height);
  }
  const int screenWidth = DisplayWidth(x_->display, DefaultScreen(x_->display));
  const int screenHeight = DisplayHeight(x_->display, DefaultScreen(x_->display));
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, screenWidth);
  bottom = std::min(bottom, screenHeight);
  if (right <= left || bottom <= top) {
    if (why) *why = "the windows are off the screen";
    return false;
  }
  const int width = right - left, height = bottom - top;
  const auto picture = grab(x_->display, x_->root, left, top, width, height, why);
  // `grab` has already filled in `why`.
  if (picture.empty()) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  // Cairo requires a flush before its pixels are touched directly and a mark_dirty afterwards.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    // Rows are found by cairo's stride, which may be larger than width * 4.
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < width; ++x) {
      // RGB24 keeps a pixel in a native 32-bit word as 0xRRGGBB, the form `grab` gives; the top
      // byte is unused.
      row[x] = 0xff000000u | picture[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                     static_cast<std::size_t>(x)];
    }
  }
  cairo_surface_mark_dirty(surface);
  const bool written = cairo_surface_write_to_png(surface, pngFile.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!written && why) *why = "cannot write " + pngFile;
  return written;
}

// `x` and `y` count from the frame's corner, inside any shadow: (10, 20) in a frame at (126, 123)
// clicks at (136, 143).
void Screen::click(const Frame& frame, int x, int y) {
  XTestFakeMotionEvent(x_->display, -1, frame.x + x, frame.y + y, CurrentTime);
  // The pointer has arrived before the button goes down. XSync waits for the server only, not for
  // the program to react.
  XSync(x_->display, False);
  XTestFakeButtonEvent(x_->display, 1, True, CurrentTime);
  XTestFakeButtonEvent(x_->display, 1, False, CurrentTime);
  XSync(x_->display, False);
}

void Screen::pressReturn(const Frame& frame) {
  // Fake keys go to the window that has the focus, so the frame's window is given it first.
  XSetInputFocus(x_->display, frame.window, RevertToParent, CurrentTime);
  const KeyCode key = XKeysymToKeycode(x_->display, XK_Return);
  XTestFakeKeyEvent(x_->display, key, True, CurrentTime);
  XTestFakeKeyEvent(x_->display, key, False, CurrentTime);
  XSync(x_->display, False);
}

// Needs one drawing in the frame, then a span of `quiet` without any. With quiet 200 ms and bound
// 1000 ms, drawing at 100 and 250 ms gives true at about 450 ms; drawing at 900 ms leaves only 100
// ms, so the answer is false.
bool Screen::waitUntilDrawnAndQuiet(const Frame& frame, std::chrono::milliseconds quiet,
                                    std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                 std::chrono::steady_clock::now());
  };
  if (!waitForDrawing(left(), &frame)) return false;
  while (left().count() > 0) {
    if (!waitForDrawing(std::min(quiet, left()), &frame)) return left().count() > 0;
  }
  return false;
}

// Call it before the action whose drawing is to be awaited, or older reports would satisfy the
// wait. The sync first brings in the events the server has already sent; then all of them, of
// whatever type, are dropped.
void Screen::forgetDrawing() {
  XSync(x_->display, False);
  while (XPending(x_->display)) {
    XEvent event;
    XNextEvent(x_->display, &event);
  }
}

bool Screen::waitForDrawing(std::chrono::milliseconds bound, const Frame* frame) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The queue is emptied before polling because Xlib may already have read events off the
    // socket, and poll would not wake for those. It is also looked at once when `bound` is zero.
    while (XPending(x_->display)) {
      XEvent event;
      XNextEvent(x_->display, &event);
      // The server assigns extension event numbers, so the type is the base that `open` asked for
      // plus the offset.
      if (event.type != x_->damageEvent + XDamageNotify) continue;
      if (!frame) return true;
      // The damaged area, in the root window's coordinates.
      const XRectangle& a = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
      // The areas must overlap: for a frame covering 100..149, damage that starts at 150 does not
      // count.
      if (a.x < frame->x + frame->width && a.x + a.width > frame->x &&
          a.y < frame->y + frame->height && a.y + a.height > frame->y) {
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(x_->display), POLLIN, 0};
    // After an interrupted poll the loop goes round with the time that is left, so signals do not
    // lengthen the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

}  // namespace standins::demo
