#pragma once
// Grabs the X root window through MIT-SHM, with XGetImage where shared memory
// is not available. The grabber talks to the X server over a connection of
// its own, so it may run on any thread (one grab at a time) and never blocks
// or confuses GDK's connection; a caller that has just unmapped windows on
// GDK's connection syncs that connection first.
//
// A frame of the screen's own pixel layout lives in a shared-memory segment
// that the server writes the screen into, kept with the frame and reused by
// the next grab into it: at 4K a grab through a new segment pays a hundred
// milliseconds or more in page faults, one into the frame's segment only the
// server's copy, and the frame needs no buffer of its own. Grabbing each
// display once ahead of the first capture (into the frames kept for them)
// pays that early. Other layouts, and areas that reach off the screen, go
// through a segment kept by the grabber into a frame buffer.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/screen_grabber.h"

namespace kv::platform::x11 {

struct GrabberOptions {
  std::string display_name;  // empty: the one $DISPLAY names
  bool use_shm = true;       // false: always XGetImage
};

class X11ScreenGrabber final : public ScreenGrabber {
 public:
  static Result<std::unique_ptr<X11ScreenGrabber>> create(const GrabberOptions& options = {});
  ~X11ScreenGrabber() override;
  X11ScreenGrabber(const X11ScreenGrabber&) = delete;
  X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

  Status grab(PixelRect area, Frame& frame) override;

  // How many shared-memory segments were made so far, and whether grabs
  // still go through one (false after shared memory failed, or when off).
  std::size_t segments_created() const;
  bool shm_active() const;

  struct Impl;

 private:
  explicit X11ScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::platform::x11
