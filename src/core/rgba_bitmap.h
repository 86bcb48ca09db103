#pragma once
// An image as 8-bit RGBA pixels, row after row with no gap between rows:
// pixels.size() == width * height * 4. Made by the screen grab, the editor's raw
// requests and the image decoders; consumed by image output and the editor windows.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

struct RgbaBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  std::size_t row_bytes() const { return std::size_t{width} * 4; }
};

}  // namespace kv
