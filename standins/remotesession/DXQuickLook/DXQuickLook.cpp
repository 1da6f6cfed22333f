/*
 * Makes a PNG thumbnail of an image file without blocking the caller. A request hops to the global
 * queue, where the file is measured, decoded at its final size and encoded again, then to the
 * caller's queue, where the callback gets the image or nullptr. No state is kept between requests.
 */
#include "standins/remotesession/DXQuickLook/DXQuickLook.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

std::shared_ptr<platform::ui::Image> thumbnail(const std::string& path,
                                               platform::foundation::Size maxSize) {
  int width = 0;
  int height = 0;
  if (!gdk_pixbuf_get_file_info(path.c_str(), &width, &height) || width <= 0 || height <= 0)
    return nullptr;
  // The 1.0 stops enlargement: 4000x3000 into 200x200 gives min(1, 0.05, 0.067) = 0.05, so
  // 200x150.
  const double scale = std::min({1.0, maxSize.width / width, maxSize.height / height});
  // Rounding may reach 0 for thin images, so each side is at least 1: 1000x2 at scale 0.1 becomes
  // 100x1.
  const int w = std::max(1, static_cast<int>(std::lround(width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(height * scale)));
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(path.c_str(), w, h, TRUE, nullptr);
  if (!pixbuf) return nullptr;
  gchar* buffer = nullptr;
  gsize size = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return nullptr;
  std::vector<std::uint8_t> png(buffer, buffer + size);
  g_free(buffer);
  return platform::ui::Image::fromPNGData(png);
}

}  // namespace

void DXQLThumbnailGenerator::requestThumbnailForFile(
    const std::string& path, platform::foundation::Size maxSize, bool /*useIconFallback*/,
    std::shared_ptr<platform::dispatch::Queue> queue, ResultCallback resultCallback) {
  if (!queue) queue = platform::dispatch::Queue::main();
  platform::dispatch::Queue::global()->async(
      [path, maxSize, queue = std::move(queue), callback = std::move(resultCallback)]() mutable {
        // A box under one pixel on either side, or a NaN side, skips the file but still delivers
        // nullptr.
        auto image = maxSize.width >= 1 && maxSize.height >= 1 ? thumbnail(path, maxSize) : nullptr;
        queue->async([image = std::move(image), callback = std::move(callback)] {
          if (callback) callback(image);
        });
      });
}
