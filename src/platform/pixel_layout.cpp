/*
 * Turns captured rows of 16, 24 or 32 bits per pixel into the four-byte blue, green, red pixels of
 * a Frame. Both entry points first reduce the colour masks to a shift and a maximum, then check
 * sizes, and only then write, so a rejected capture leaves the frame as it was. They share one row
 * converter, which copies whole rows when the layout already matches and otherwise assembles and
 * rescales pixel by pixel.
 */
#include "platform/pixel_layout.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace kv::platform {

namespace {

struct Channel {
  unsigned shift = 0;
  std::uint32_t max = 0;  // the channel's largest value once shifted down
};

std::optional<Channel> channel_of(std::uint32_t mask, std::uint32_t bits_per_pixel) {
  if (mask == 0) return std::nullopt;
  // Shifting a 32-bit value by 32 is undefined, so the test for mask bits beyond the pixel runs
  // only for narrower pixels.
  if (bits_per_pixel < 32 && (mask >> bits_per_pixel) != 0) return std::nullopt;
  Channel c;
  c.shift = static_cast<unsigned>(std::countr_zero(mask));
  c.max = mask >> c.shift;
  // An unbroken run of ones plus one shares no bit with itself: 0xf800 gives shift 11 and max 31,
  // and 31 & 32 is 0. Mask 0x5 gives 5 & 6 = 4 and is refused.
  if ((c.max & (c.max + 1)) != 0) return std::nullopt;  // a mask with a hole in it
  return c;
}

bool is_plain_bgrx(const PixelLayout& l) {
  return l.bits_per_pixel == 32 && l.byte_order == ByteOrder::LsbFirst && l.red_mask == 0xff0000 &&
         l.green_mask == 0xff00 && l.blue_mask == 0xff;
}

std::uint32_t read_pixel(const unsigned char* p, unsigned bytes, ByteOrder order) {
  std::uint32_t v = 0;
  if (order == ByteOrder::LsbFirst) {
    // The last byte is the most significant here, so the walk runs backwards; testing before the
    // decrement lets the unsigned index stop at 0.
    for (unsigned i = bytes; i-- > 0;) v = (v << 8) | p[i];
  } else {
    for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  }
  return v;
}

unsigned char level(std::uint32_t pixel, const Channel& c) {
  std::uint64_t v = (pixel >> c.shift) & c.max;
  if (c.max == 255) return static_cast<unsigned char>(v);
  // Adding half the maximum rounds to nearest: 16 of 31 becomes (4080 + 15) / 31 = 132, and 31
  // becomes 255. The product needs 64 bits because a wide mask can make v large.
  return static_cast<unsigned char>((v * 255 + c.max / 2) / c.max);
}

struct Channels {
  Channel red, green, blue;
  unsigned bytes = 4;
};

Result<Channels> channels_of(const PixelLayout& layout) {
  const std::uint32_t bpp = layout.bits_per_pixel;
  auto unexpected = [bpp] { return fail("unexpected capture format (" + std::to_string(bpp) + " bpp)"); };
  if (bpp != 16 && bpp != 24 && bpp != 32) return unexpected();
  auto red = channel_of(layout.red_mask, bpp);
  auto green = channel_of(layout.green_mask, bpp);
  auto blue = channel_of(layout.blue_mask, bpp);
  if (!red || !green || !blue) return unexpected();
  return Channels{*red, *green, *blue, bpp / 8};
}

void convert_rows(const unsigned char* src, std::size_t src_stride, const PixelLayout& layout, const Channels& c,
                  std::uint32_t width, std::uint32_t height, unsigned char* dst, std::size_t dst_stride) {
  // The copy keeps the source's fourth byte, whereas the loop below writes 255, so readers of a
  // frame must not take that byte for alpha.
  if (is_plain_bgrx(layout)) {
    for (std::uint32_t r = 0; r < height; ++r)
      std::memcpy(dst + std::size_t{r} * dst_stride, src + r * src_stride, std::size_t{width} * 4);
    return;
  }
  for (std::uint32_t r = 0; r < height; ++r) {
    const unsigned char* s = src + r * src_stride;
    unsigned char* d = dst + std::size_t{r} * dst_stride;
    for (std::uint32_t i = 0; i < width; ++i, s += c.bytes, d += 4) {
      std::uint32_t p = read_pixel(s, c.bytes, layout.byte_order);
      d[0] = level(p, c.blue);
      d[1] = level(p, c.green);
      d[2] = level(p, c.red);
      d[3] = 0xff;
    }
  }
}

}  // namespace

Status store_as_frame(const unsigned char* src, std::size_t src_stride, const PixelLayout& layout, std::uint32_t width,
                      std::uint32_t height, Frame& frame) {
  auto c = channels_of(layout);
  if (!c) return fail(c.error());
  if (src_stride < std::size_t{width} * c->bytes) return fail("bad capture buffer");
  // This may replace the pixel store and sets the stride, so both are read from the frame only
  // afterwards.
  resize_frame(frame, width, height);
  convert_rows(src, src_stride, layout, *c, width, height, frame.pixels->data(), frame.stride);
  return {};
}

Status store_into_frame(const unsigned char* src, std::size_t src_stride, const PixelLayout& layout,
                        std::uint32_t width, std::uint32_t height, Frame& frame, std::uint32_t x, std::uint32_t y) {
  auto c = channels_of(layout);
  if (!c) return fail(c.error());
  // The sums are 64-bit because x + width could wrap in 32 bits and pass as a small number.
  if (src_stride < std::size_t{width} * c->bytes || std::uint64_t{x} + width > frame.width ||
      std::uint64_t{y} + height > frame.height || !frame.pixels ||
      frame.pixels->size() < std::size_t{frame.stride} * frame.height)
    return fail("bad capture buffer");
  convert_rows(src, src_stride, layout, *c, width, height,
               frame.pixels->data() + std::size_t{y} * frame.stride + std::size_t{x} * 4, frame.stride);
  return {};
}

}  // namespace kv::platform
