/*
 * Turns a bitmap's alpha channel into SVG text in two passes: the first cuts each row into runs of
 * equal alpha and files every visible run as a rectangle under its level, the second writes one
 * path element per level in use.
 */
#include "shell/symbolic_icon.h"

#include <array>
#include <cstdio>

namespace kv::shell {

std::string symbolic_svg(const RgbaBitmap& image) {
  // Runs of equal alpha in each row, gathered per alpha level.
  std::array<std::string, 256> paths;
  // A pixel buffer too short for its stated size is not read; the result is then an SVG of that
  // size with no paths.
  if (image.pixels.size() >= image.row_bytes() * image.height) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
      const std::uint8_t* row = image.pixels.data() + y * image.row_bytes();
      std::uint32_t x = 0;
      while (x < image.width) {
        const std::uint8_t a = row[x * 4 + 3];
        std::uint32_t end = x + 1;
        while (end < image.width && row[end * 4 + 3] == a) ++end;
        // Alpha 128 at x 2..4 of row 1 adds "M2 1h3v1h-3z" to paths[128]; alpha 0 draws nothing.
        if (a)
          paths[a] += "M" + std::to_string(x) + " " + std::to_string(y) + "h" + std::to_string(end - x) + "v1h-" +
                      std::to_string(end - x) + "z";
        x = end;
      }
    }
  }
  const std::string w = std::to_string(image.width), h = std::to_string(image.height);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
                    "\" viewBox=\"0 0 " + w + " " + h + "\">";
  for (int a = 255; a > 0; --a) {
    if (paths[a].empty()) continue;
    svg += "<path fill=\"#000\"";
    if (a < 255) {
      char opacity[16];
      std::snprintf(opacity, sizeof opacity, "%.3f", a / 255.0);
      svg += std::string(" fill-opacity=\"") + opacity + "\"";
    }
    svg += " d=\"" + paths[a] + "\"/>";
  }
  return svg + "</svg>\n";
}

}  // namespace kv::shell
