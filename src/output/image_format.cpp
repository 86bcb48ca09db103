/*
 * Chooses between PNG and JPEG, from a settings value or from a path's extension, and passes an
 * image to the encoder chosen. PNG is the answer whenever no JPEG spelling matches, so the choice
 * itself cannot fail.
 */
#include "output/image_format.h"

#include "output/jpeg_encoder.h"
#include "output/path_names.h"
#include "output/png_encoder.h"

namespace kv::output {

std::string_view file_extension_for_setting(std::string_view image_format) {
  return image_format == "jpg" ? "jpg" : "png";
}

ImageFormat image_format_for_path(std::string_view path) {
  auto name = last_path_name(path);
  if (!name) return ImageFormat::png;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return ImageFormat::png;
  // The last dot counts: "a.png.JPG" gives "JPG" and so JPEG, while "a." gives an empty extension
  // and PNG.
  std::string_view extension = name->substr(dot + 1);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto is = [&](std::string_view wanted) {
    if (extension.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (lower(extension[i]) != wanted[i]) return false;
    return true;
  };
  return is("jpg") || is("jpeg") ? ImageFormat::jpeg : ImageFormat::png;
}

kv::Status encode_image(const RgbaBitmap& image, ImageFormat format, std::uint8_t jpeg_quality,
                        BufferedFileWriter& out) {
  // The quality has no effect on PNG.
  return format == ImageFormat::jpeg ? encode_jpeg(image, jpeg_quality, out) : encode_png(image, out);
}

}  // namespace kv::output
