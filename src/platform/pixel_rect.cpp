/*
 * Converts scaled floating-point rectangles to whole screen pixels. Edges are rounded outwards
 * while still doubles, then clamped to the integer types, and the size is taken last from the
 * clamped origin.
 */
#include "platform/pixel_rect.h"

#include <cmath>
#include <limits>

namespace kv::platform {

std::int32_t saturate_to_i32(double value) {
  using L = std::numeric_limits<std::int32_t>;
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(L::min())) return L::min();
  if (value >= static_cast<double>(L::max())) return L::max();
  return static_cast<std::int32_t>(value);
}

std::uint32_t saturate_to_u32(double value) {
  using L = std::numeric_limits<std::uint32_t>;
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(L::max())) return L::max();
  return static_cast<std::uint32_t>(value);
}

namespace {

// Products like 0.1 × 3 land a hair off a whole pixel; such an edge is that pixel's.
constexpr double kEdgeSlack = 1e-6;

double edge_down(double v) {
  double r = std::round(v);
  return std::abs(v - r) < kEdgeSlack ? r : std::floor(v);
}

double edge_up(double v) {
  double r = std::round(v);
  return std::abs(v - r) < kEdgeSlack ? r : std::ceil(v);
}

std::uint32_t span(double low, double high) {
  return high > low ? saturate_to_u32(high - low) : 0;
}

}  // namespace

PixelRect pixel_rect_of(double x, double y, double width, double height, double scale) {
  // The negated comparison also catches a NaN scale.
  if (!(scale > 0) || std::isinf(scale)) scale = 1;
  if (std::isnan(x)) x = 0;
  if (std::isnan(y)) y = 0;
  double left = edge_down(x * scale), top = edge_down(y * scale);
  // At scale 1, x 10.4 and width 5.2 give edges 10 and 16, so 6 pixels. A NaN width fails the test
  // and puts the right edge on the left one.
  double right = width > 0 ? edge_up((x + width) * scale) : left;
  double bottom = height > 0 ? edge_up((y + height) * scale) : top;
  PixelRect r;
  r.x = saturate_to_i32(left);
  r.y = saturate_to_i32(top);
  // Measuring from the clamped r.x keeps the right edge in place when the left one was raised to
  // the smallest int32.
  r.width = span(r.x, right);
  r.height = span(r.y, bottom);
  return r;
}

}  // namespace kv::platform
