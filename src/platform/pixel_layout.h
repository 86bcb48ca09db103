#pragma once
// How a window system lays out the pixels of an image it hands over, and
// their conversion into a Frame.
#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "platform/screen_frame.h"

namespace kv::platform {

enum class ByteOrder { LsbFirst, MsbFirst };

// A pixel is read as an unsigned number of `bits_per_pixel` bits stored in
// `byte_order`; each mask picks one colour out of that number.
struct PixelLayout {
  std::uint32_t bits_per_pixel = 32;
  ByteOrder byte_order = ByteOrder::LsbFirst;
  std::uint32_t red_mask = 0xff0000, green_mask = 0xff00, blue_mask = 0xff;
};

// Resizes `frame` to width × height and fills it from rows `src_stride` bytes
// apart. Pixels of 16, 24 or 32 bits with one unbroken mask per colour are
// understood (colours of other than 8 bits are rescaled); any other layout is
// "unexpected capture format ({bpp} bpp)". The usual blue-green-red-unused
// layout is copied row by row.
Status store_as_frame(const unsigned char* src, std::size_t src_stride, const PixelLayout& layout, std::uint32_t width,
                      std::uint32_t height, Frame& frame);

// The same conversion into the part of an already sized frame whose top-left
// pixel is (x, y); a part that does not fit the frame is "bad capture buffer".
Status store_into_frame(const unsigned char* src, std::size_t src_stride, const PixelLayout& layout,
                        std::uint32_t width, std::uint32_t height, Frame& frame, std::uint32_t x, std::uint32_t y);

}  // namespace kv::platform
