#pragma once
// The system clipboard as the program writes it: images only. The GTK
// implementation lives in platform/linux; tests use fakes.
#include <functional>
#include <memory>
#include <vector>

#include "core/result.h"
#include "core/rgba_bitmap.h"

namespace kv::platform {

// Encodes an image as a PNG file's bytes.
using PngEncoder = std::function<Result<std::vector<unsigned char>>(const RgbaBitmap&)>;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's contents with `image`, alpha kept as it is. The
  // image is shared, not copied: a 4K capture is 33 MB, and it never changes.
  virtual Status copy_image(std::shared_ptr<const RgbaBitmap> image) = 0;
};

}  // namespace kv::platform
