#pragma once
// An image as 8-bit RGBA pixels, row after row with no gap between rows: what a
// capture produces and what the clipboard, the files and the editor take.
#include <cstdint>
#include <vector>

namespace kv {

struct RgbaBitmap {
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> pixels;  // width × height × 4 bytes: red, green, blue, alpha
};

}  // namespace kv
