// PNG only for now, through libpng's simplified reader.
#include "editor/image_decode.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/os_error.h"

namespace kv::editor {

namespace {

constexpr std::uint64_t kMaxDecodedBytes = 536'870'912;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct ImageFree {
  void operator()(png_image* image) const { png_image_free(image); }
};

bool is_png_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "png";
}

}  // namespace

Result<RgbaBitmap> decode_image_file(const std::filesystem::path& path) {
  if (!is_png_name(path)) return fail("The image format could not be determined");
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail_os(errno);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::unique_ptr<png_image, ImageFree> guard(&image);
  if (!png_image_begin_read_from_stdio(&image, file.get()))
    return fail(std::string("Format error decoding Png: ") + image.message);
  if (std::uint64_t{image.width} * image.height * 4 > kMaxDecodedBytes) return fail("The image is too large to open");
  image.format = PNG_FORMAT_RGBA;
  RgbaBitmap out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(std::size_t{image.width} * image.height * 4);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    return fail(std::string("Format error decoding Png: ") + image.message);
  return out;
}

}  // namespace kv::editor
