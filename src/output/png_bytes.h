#pragma once
// A PNG file's bytes in memory, made by the same fast writer as the saved files.
#include <vector>

#include "core/result.h"
#include "core/rgba_bitmap.h"

namespace kv::output {

kv::Result<std::vector<unsigned char>> encode_png_bytes(const RgbaBitmap& image);

}  // namespace kv::output
