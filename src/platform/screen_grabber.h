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
  // Reads `area` (global screen pixels) into a frame of its size, reusing the
  // frame's buffer when it is large enough (see resize_frame). The part of the
  // area off the screen is black; an area with no pixel on the screen fails.
  virtual Status grab(PixelRect area, Frame& frame) = 0;
};

}  // namespace kv::platform
