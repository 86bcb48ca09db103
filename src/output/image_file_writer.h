#pragma once
// The one place where image files are written: PNG or JPEG by the path's extension,
// missing folders above the file created first.
#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/rgba_bitmap.h"

namespace kv::output {

// The image is encoded into a temporary file beside `path` and renamed over it, so
// the path holds either its old content or the whole new image. A file replaced
// keeps its permission bits, and a file that may not be written is refused as an
// in-place write would be.
kv::Status write_image_file(const RgbaBitmap& image, const std::string& path, std::uint8_t jpeg_quality);

}  // namespace kv::output
