/*
 * Turns raw monitor rectangles into display records holding both scaled and pixel geometry. At
 * scale 2, a 3840-pixel-wide monitor gets width 1920, while its pixels entry keeps 3840.
 */
#include "platform/displays.h"

#include <algorithm>
#include <cmath>

namespace kv::platform {

namespace {

double whole_i32(double v) {
  return static_cast<double>(saturate_to_i32(v));
}

std::uint32_t size_u32(double v) {
  // A size never drops below 1, even for a zero-sized monitor.
  return std::max<std::uint32_t>(1, saturate_to_u32(v));
}

}  // namespace

Result<std::vector<DisplayInfo>> display_infos_from(std::span<const RawMonitor> monitors, double scale) {
  if (monitors.empty()) return fail("No monitors found");
  // Written as a negation so that NaN is replaced too, along with zero and negative scales.
  if (!(scale > 0) || std::isinf(scale)) scale = 1;
  std::vector<DisplayInfo> out;
  out.reserve(std::min(monitors.size(), kMaxDisplays));
  for (const RawMonitor& m : monitors.first(std::min(monitors.size(), kMaxDisplays))) {
    DisplayInfo d;
    d.id = m.id;
    d.x = whole_i32(m.x / scale);
    d.y = whole_i32(m.y / scale);
    d.width = size_u32(m.width / scale);
    d.height = size_u32(m.height / scale);
    d.scale = scale;
    d.pixels = {saturate_to_i32(m.x), saturate_to_i32(m.y), size_u32(m.width), size_u32(m.height)};
    d.primary = m.primary;
    out.push_back(d);
  }
  return out;
}

// The list must not be empty; without a primary display, the first one is used.
const DisplayInfo& primary_display_of(std::span<const DisplayInfo> displays) {
  for (const DisplayInfo& d : displays)
    if (d.primary) return d;
  return displays.front();
}

}  // namespace kv::platform
