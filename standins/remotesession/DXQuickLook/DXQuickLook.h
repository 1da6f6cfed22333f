#pragma once

// Stand-in of the sibling thumbnail framework: thumbnails of image files.

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Geometry.h"
#include "platform/ui/Canvas.h"

class __attribute__((visibility("default"))) DXQLThumbnailGenerator {
 public:
  using ResultCallback = std::function<void(std::shared_ptr<platform::ui::Image> image)>;

  DXQLThumbnailGenerator() = default;
  // Delivers exactly one result on `queue`: the image of the file scaled to fit `maxSize`
  // (aspect kept, never enlarged), or nullptr when the file is no image gdk-pixbuf reads. There
  // are no file-type icons, so `useIconFallback` changes nothing.
  void requestThumbnailForFile(const std::string& path, platform::foundation::Size maxSize,
                               bool useIconFallback,
                               std::shared_ptr<platform::dispatch::Queue> queue,
                               ResultCallback resultCallback);
};
