#pragma once
// Reads what the screen shows. The X11 implementation lives in platform/linux;
// tests use fakes.
#include "core/result.h"
#include "platform/pixel_rect.h"
#include "platform/screen_frame.h"

namespace kv::platform {

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Reads `area` (global screen pixels, wholly on the screen) into `frame`,
  // reusing the frame's buffer when it is large enough (see resize_frame).
  virtual Status grab(PixelRect area, Frame& frame) = 0;
};

}  // namespace kv::platform
