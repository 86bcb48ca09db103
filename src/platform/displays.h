#pragma once
// The active displays as a capture lays its overlays over them. The X11
// listing lives in platform/linux; tests use fakes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "platform/pixel_rect.h"

namespace kv::platform {

// A monitor as the window system reports it: global pixels, top-left origin.
struct RawMonitor {
  std::uint32_t id = 0;
  double x = 0, y = 0, width = 0, height = 0;
  bool primary = false;  // the one the window system calls primary
};

struct DisplayInfo {
  std::uint32_t id = 0;  // stable while the monitor stays connected; the n of "overlay-{n}"
  // Global points, top-left origin, whole numbers; the size is at least 1 × 1.
  double x = 0, y = 0, width = 0, height = 0;
  double scale = 1;  // pixels per point
  PixelRect pixels;  // the same area in screen pixels: what a grab reads
  bool primary = false;
};

inline constexpr std::size_t kMaxDisplays = 16;

// Keeps the reported order and at most the first kMaxDisplays monitors; no
// monitor at all is the error "No monitors found".
Result<std::vector<DisplayInfo>> display_infos_from(std::span<const RawMonitor> monitors, double scale);

// The display marked primary, else the first one; `displays` is not empty.
const DisplayInfo& primary_display_of(std::span<const DisplayInfo> displays);

class Displays {
 public:
  virtual ~Displays() = default;
  // Never empty on success.
  virtual Result<std::vector<DisplayInfo>> list_displays() = 0;
};

}  // namespace kv::platform
