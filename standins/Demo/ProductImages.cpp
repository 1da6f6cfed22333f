// orvane-product-images: draws the product images of the installer's introduction page and the
// status icons of its registration rows and summary with the window layer's canvas and writes
// them as PNG into a folder (the application's resources):
//
//   orvane-product-images Installer/Installer/app/Resources
//
// Our own simple pictures: a rounded square in the product's colour with a white sign (a shield,
// a padlock, a shield with a bolt, rings of a sensor, an eye, linked nodes), and round status
// icons (a green tick, a grey cross, a red exclamation mark). Run once; the PNGs
// are committed, so the build does not need this program.
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "platform/ui/Canvas.h"

namespace {

using platform::ui::Canvas;
using platform::ui::Color;
using platform::ui::Gradient;
using platform::ui::Path;
using platform::ui::Point;
using platform::ui::Rect;

constexpr int kSize = 128;
const Color kWhite = Color::white(1);

Color rgb(int r, int g, int b) { return Color{r / 255.0, g / 255.0, b / 255.0, 1}; }

Path circle(Point c, double r) {
  constexpr double k = 0.5522847498;  // a quarter circle as one cubic curve
  Path p;
  p.moveTo({c.x + r, c.y});
  p.curveTo({c.x + r, c.y + k * r}, {c.x + k * r, c.y + r}, {c.x, c.y + r});
  p.curveTo({c.x - k * r, c.y + r}, {c.x - r, c.y + k * r}, {c.x - r, c.y});
  p.curveTo({c.x - r, c.y - k * r}, {c.x - k * r, c.y - r}, {c.x, c.y - r});
  p.curveTo({c.x + k * r, c.y - r}, {c.x + r, c.y - k * r}, {c.x + r, c.y});
  p.close();
  return p;
}

Path shield() {
  Path p;
  p.moveTo({64, 24});
  p.curveTo({78, 32}, {90, 34}, {98, 34});
  p.curveTo({98, 70}, {86, 92}, {64, 106});
  p.curveTo({42, 92}, {30, 70}, {30, 34});
  p.curveTo({38, 34}, {50, 32}, {64, 24});
  p.close();
  return p;
}

void background(Canvas& c, Color bottom, Color top) {
  c.drawLinearGradient(Path::roundedRect(Rect::make(4, 4, 120, 120), 26, 26), Gradient{bottom, top},
                       90);
}

void endpointProtection(Canvas& c) {
  background(c, rgb(0, 70, 160), rgb(40, 140, 250));
  c.fill(shield(), kWhite);
  Path check;
  check.moveTo({48, 64});
  check.lineTo({60, 77});
  check.lineTo({82, 52});
  c.stroke(check, rgb(0, 100, 210), 8);
}

void deviceEncryption(Canvas& c) {
  background(c, rgb(20, 110, 70), rgb(60, 190, 120));
  Path shackle;
  shackle.moveTo({46, 62});
  shackle.lineTo({46, 48});
  shackle.curveTo({46, 24}, {82, 24}, {82, 48});
  shackle.lineTo({82, 62});
  c.stroke(shackle, kWhite, 9);
  c.fill(Path::roundedRect(Rect::make(34, 58, 60, 44), 6, 6), kWhite);
  c.fill(circle({64, 76}, 6), rgb(30, 140, 90));
  c.fill(Rect::make(61, 78, 6, 14), rgb(30, 140, 90));
}

void parapet(Canvas& c) {
  background(c, rgb(110, 20, 120), rgb(190, 70, 200));
  c.fill(shield(), kWhite);
  Path bolt;
  bolt.moveTo({70, 36});
  bolt.lineTo({50, 70});
  bolt.lineTo({63, 70});
  bolt.lineTo({56, 94});
  bolt.lineTo({80, 58});
  bolt.lineTo({67, 58});
  bolt.close();
  c.fill(bolt, rgb(150, 40, 160));
}

void xdrSensor(Canvas& c) {
  background(c, rgb(170, 80, 0), rgb(250, 150, 30));
  for (double r : {40.0, 27.0}) c.stroke(circle({64, 64}, r), kWhite, 6);
  c.fill(circle({64, 64}, 10), kWhite);
}

void managedDetection(Canvas& c) {
  background(c, rgb(150, 20, 30), rgb(230, 70, 70));
  Path eye;
  eye.moveTo({24, 64});
  eye.curveTo({44, 36}, {84, 36}, {104, 64});
  eye.curveTo({84, 92}, {44, 92}, {24, 64});
  eye.close();
  c.fill(eye, kWhite);
  c.fill(circle({64, 64}, 15), rgb(190, 40, 50));
  c.fill(circle({64, 64}, 6), kWhite);
}

void zeroTrust(Canvas& c) {
  background(c, rgb(0, 100, 110), rgb(30, 180, 190));
  const Point nodes[] = {{64, 34}, {36, 86}, {92, 86}};
  for (int i = 0; i < 3; ++i) {
    Path link;
    link.moveTo(nodes[i]);
    link.lineTo(nodes[(i + 1) % 3]);
    c.stroke(link, kWhite, 5);
  }
  for (const auto& n : nodes) c.fill(circle(n, 13), kWhite);
  c.fill(circle({64, 68}, 9), kWhite);
}

// The status icons: a round badge with a white sign.
void statusBadge(Canvas& c, Color bottom, Color top) {
  c.drawLinearGradient(circle({64, 64}, 58), Gradient{bottom, top}, 90);
}

void statusSuccess(Canvas& c) {
  statusBadge(c, rgb(20, 130, 50), rgb(60, 190, 90));
  Path tick;
  tick.moveTo({36, 66});
  tick.lineTo({56, 86});
  tick.lineTo({94, 44});
  c.stroke(tick, kWhite, 13);
}

void statusCancel(Canvas& c) {
  statusBadge(c, rgb(110, 110, 115), rgb(165, 165, 170));
  for (const auto& [from, to] :
       {std::pair<Point, Point>{{42, 42}, {86, 86}}, std::pair<Point, Point>{{86, 42}, {42, 86}}}) {
    Path bar;
    bar.moveTo(from);
    bar.lineTo(to);
    c.stroke(bar, kWhite, 13);
  }
}

void statusError(Canvas& c) {
  statusBadge(c, rgb(170, 20, 30), rgb(230, 60, 60));
  c.fill(Path::roundedRect(Rect::make(57, 28, 14, 48), 6, 6), kWhite);
  c.fill(circle({64, 94}, 8), kWhite);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvane-product-images FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::pair<const char*, std::function<void(Canvas&)>> images[] = {
      {"ico_enduser_protection", endpointProtection},
      {"ico_device_encryption", deviceEncryption},
      {"ico_orvane_sheild", parapet},
      {"ico_xdr", xdrSensor},
      {"ico_ktw", managedDetection},
      {"ico_ztna", zeroTrust},
      {"ico_st_success", statusSuccess},
      {"ico_st_cancel", statusCancel},
      {"ico_st_error", statusError}};
  for (const auto& [name, draw] : images) {
    Canvas canvas(kSize, kSize);
    draw(canvas);
    const auto file = folder / (std::string(name) + ".png");
    if (!canvas.writePNG(file.string())) {
      std::cerr << "orvane-product-images: cannot write " << file << "\n";
      return 1;
    }
    std::cout << file.string() << "\n";
  }
  return 0;
}
