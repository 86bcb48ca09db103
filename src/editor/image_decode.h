#pragma once
// Image files opened in the editor, decoded into 8-bit RGBA. The format is
// named by the file's extension alone.
#include <filesystem>

#include "core/result.h"
#include "core/rgba_bitmap.h"

namespace kv::editor {

// Any thread.
Result<RgbaBitmap> decode_image_file(const std::filesystem::path& path);

}  // namespace kv::editor
