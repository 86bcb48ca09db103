#pragma once
// Rectangles of screen pixels, and the saturating conversions from the
// floating-point coordinates that monitors and pages report.
#include <cstdint>

namespace kv::platform {

struct PixelRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Toward zero, clamped to the type's range; NaN becomes 0 (and so do
// negative values for the unsigned form).
std::int32_t saturate_to_i32(double value);
std::uint32_t saturate_to_u32(double value);

// The pixels that a rectangle given in points touches at `scale` pixels per
// point: the origin rounds down and the far edges round up, so a selection
// never loses a partly covered pixel. A scale that is not a positive number
// counts as 1.
PixelRect pixel_rect_of(double x, double y, double width, double height, double scale);

}  // namespace kv::platform
