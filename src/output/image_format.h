#pragma once
// The two file formats the program writes, chosen by a path's extension.
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "core/rgba_bitmap.h"
#include "output/buffered_file_writer.h"

namespace kv::output {

enum class ImageFormat { png, jpeg };

// JPEG for the extensions "jpg" and "jpeg" in any ASCII case, PNG for anything else
// (no extension, an empty one, or a name whose only dot leads it, such as ".jpg").
ImageFormat image_format_for_path(std::string_view path);

// The extension for the settings' image_format: "jpg" for exactly "jpg"
// (case-sensitive), "png" for anything else.
std::string_view file_extension_for_setting(std::string_view image_format);

kv::Status encode_image(const RgbaBitmap& image, ImageFormat format, std::uint8_t jpeg_quality,
                        BufferedFileWriter& out);

}  // namespace kv::output
