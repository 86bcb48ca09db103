#pragma once
// Helpers for the image output tests: scratch folders, test images, and reading
// written files back with independent decoders (libpng, libjpeg) and by hand.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/rgba_bitmap.h"

namespace kv::output::testing {

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Smooth gradients with noise, flat areas and sharp edges; alpha as given per pixel
// when `varied_alpha`, else opaque. The same seed gives the same image.
RgbaBitmap make_test_image(std::uint32_t width, std::uint32_t height, bool varied_alpha = false,
                           std::uint32_t seed = 1);

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Decoded by libpng as 8-bit RGBA; nothing when libpng refuses the file.
std::optional<RgbaBitmap> decode_png(const std::string& path);

struct RgbImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};
// Decoded by libjpeg as 8-bit RGB; nothing when libjpeg refuses the file.
std::optional<RgbImage> decode_jpeg(const std::string& path);

struct PngChunk {
  std::string type;
  std::vector<std::uint8_t> data;
  bool crc_ok;
};
std::vector<PngChunk> read_png_chunks(const std::vector<std::uint8_t>& file);

struct JpegSegment {
  std::uint8_t marker;
  std::vector<std::uint8_t> payload;  // after the length field; entropy-coded data for SOS
};
// Marker segments up to EOI; the entropy-coded data after SOS is the SOS payload's tail.
std::vector<JpegSegment> read_jpeg_segments(const std::vector<std::uint8_t>& file, std::size_t* scan_bytes = nullptr);

}  // namespace kv::output::testing
