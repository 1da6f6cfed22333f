#pragma once

// The X display of the demo's window road, seen from outside the installer: its top-level
// windows (by the pid GTK records on them), the pixels the screen shows under them (saved as
// PNG), drawing notices (the Damage extension) and a pointer click or a Return key made through
// the XTest extension, as a user's would be. Only the demo driver uses it; the installer knows
// nothing of it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace standins::demo {

class Screen {
 public:
  // A top-level window, its content's place in root coordinates (GTK's shadow, when it draws
  // one, left out).
  struct Frame {
    unsigned long window = 0;
    int x = 0, y = 0, width = 0, height = 0;
  };

  // Connects to the display `name` (":N"); nullptr, with why, when it cannot, or when the server
  // lacks the XTest or Damage extension.
  static std::unique_ptr<Screen> open(const std::string& name, std::string* why);
  // Whether the X display `name` accepts a connection.
  static bool reachable(const std::string& name);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The mapped top-level windows whose _NET_WM_PID is `pid`, largest first.
  std::vector<Frame> windowsOf(pid_t pid);
  // Writes what the screen shows under the union of the frames as PNG.
  bool capture(const std::vector<Frame>& frames, const std::string& pngFile, std::string* why);
  // The screen's pixels (0xRRGGBB) in a rectangle of root coordinates, row by row; empty when
  // the rectangle is off the screen.
  std::vector<std::uint32_t> pixels(int x, int y, int width, int height);
  // A press and release of the first pointer button at (x, y) of the frame's content.
  void click(const Frame& frame, int x, int y);
  // Gives the frame the keyboard focus and presses Return.
  void pressReturn(const Frame& frame);

  // Forgets the drawing notices that arrived so far (after a round trip to the server).
  void forgetDrawing();
  // Waits until anything on the screen was drawn, or only within `frame` when one is given, at
  // most `bound`; false when nothing was.
  bool waitForDrawing(std::chrono::milliseconds bound, const Frame* frame = nullptr);
  // Waits until the frame has been drawn and then stayed unchanged for `quiet` (a window just
  // shown is cleared first and drawn a moment later), at most `bound`; false when it was not.
  bool waitUntilDrawnAndQuiet(const Frame& frame, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds bound);

 private:
  Screen() = default;
  struct Connection;
  std::unique_ptr<Connection> x_;
};

}  // namespace standins::demo
