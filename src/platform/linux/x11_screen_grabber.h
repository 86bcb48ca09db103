#pragma once
// Grabs the X root window through MIT-SHM, with XGetImage where shared memory
// is not available. The grabber talks to the X server over a connection of
// its own, so it may run on any thread (one grab at a time) and never blocks
// or confuses GDK's connection; a caller that has just unmapped windows on
// GDK's connection syncs that connection first.
//
// One shared-memory segment is kept for the grabber's lifetime and made anew
// only when a grab needs more bytes than it has: at 4K the first grab through
// a new segment pays about a hundred milliseconds or more in page faults, one
// through the kept segment about a memcpy of the frame. Grabbing each display
// once ahead of the first capture (into the frames kept for them) pays that
// early.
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
