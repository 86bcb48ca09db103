/*
 * Reads a display's pixels into the frame kept under its id in the capture state and returns that
 * frame, or logs and returns the grabber's error.
 */
#include "capture/freeze_display.h"

#include <cstdio>
#include <mutex>

#include "capture/capture_state.h"
#include "platform/screen_grabber.h"

namespace kv::capture {

Result<platform::Frame> freeze_display(shell::App& app, const platform::DisplayInfo& d) {
  auto grabber = app.state_of<platform::ScreenGrabber>();
  if (!grabber) return fail("no screen grabber");
  CaptureState& s = capture_state(app);
  // Held until the returned frame is built from the kept one.
  std::lock_guard lock(s.frames_mutex);
  platform::Frame& frame = s.frames[d.id];
  if (auto ok = grabber->grab(d.pixels, frame); !ok) {
    std::fprintf(stderr, "screen grab of display %u failed: %s\n", d.id, ok.error().c_str());
    return fail(ok.error());
  }
  return frame;
}

}  // namespace kv::capture
