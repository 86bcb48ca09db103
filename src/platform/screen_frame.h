#pragma once
// A grabbed picture of the screen, kept between captures so that its memory
// is reused, and the cut of a selection out of it as RGBA.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/pixel_store.h"
#include "core/result.h"
#include "core/rgba_bitmap.h"
#include "platform/pixel_rect.h"

namespace kv::platform {

// Rows of 32-bit pixels whose bytes are blue, green, red and one unused byte:
// the layout of X11's 24- and 32-bit visuals on little-endian machines and of
// cairo's RGB24 images, so the common grab is a straight copy and the frame
// can be painted as it is. `stride` is width × 4; `pixels` may hold more bytes
// than stride × height.
struct Frame {
  std::uint32_t width = 0, height = 0, stride = 0;
  std::shared_ptr<PixelStore> pixels;
};

// A zeroed store of `bytes` of its own (see make_pixel_buffer).
std::shared_ptr<PixelStore> make_pixel_store(std::size_t bytes);

// Sets the frame's size. The buffer is kept when it is large enough (its
// contents are then rewritten in place, seen by whoever shares it); otherwise
// the frame gets a new buffer and other holders keep the old one.
void resize_frame(Frame& frame, std::uint32_t width, std::uint32_t height);

// Copies the part of `rect` that lies on the frame out as RGBA with alpha 255.
// A rectangle that covers no pixel of the frame is an error.
Result<RgbaBitmap> cut_rgba(const Frame& frame, PixelRect rect);

// The same cut, shared: when its last holder lets go, its memory is kept for
// the next cuts instead of being returned to the system.
Result<std::shared_ptr<const RgbaBitmap>> cut_rgba_shared(const Frame& frame, PixelRect rect);

// Makes sure memory for a shared cut of `bytes` is kept, made now when none
// is: touching a screen's worth of fresh memory costs more than the cut. For
// a worker while the user selects; it takes as long as that memory costs.
void keep_spare_pixels(std::size_t bytes);

// Returns the memory kept for the next shared cuts to the system, once
// captures have been over for a while.
void release_spare_pixels();
std::size_t spare_pixel_buffers();  // how many are kept now

// Hands the pages of freed memory back to the system, once captures have
// been over for a while. Until then the allocator keeps them for the next
// capture, which would fault fresh ones in again.
void return_freed_memory();

// A zeroed byte buffer for a large picture. Its pages are backed by huge pages
// where the kernel allows it, which makes touching it for the first time about
// ten times cheaper than with 4 KiB pages.
std::vector<unsigned char> make_pixel_buffer(std::size_t bytes);

}  // namespace kv::platform
