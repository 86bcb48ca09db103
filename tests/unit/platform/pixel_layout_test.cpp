/*
 * Converts small hand-made pixel buffers into frames of four bytes per pixel in blue, green, red
 * order. store_as_frame sizes the frame itself and fills all of it, while store_into_frame writes
 * a rectangle into a frame that resize_frame has already sized. Both take the source's row length
 * in bytes apart from its width, and both report a buffer or rectangle that does not fit as an
 * error.
 */
#include "platform/pixel_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace kv::platform {
namespace {

using Bgrx = std::array<unsigned char, 4>;

// The stride counts bytes, so only x is multiplied by the four bytes of a pixel.
Bgrx frame_pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const unsigned char* p = f.pixels->data() + y * f.stride + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Two pixels, (blue 0x10, green 0x20, red 0x30) and (0xf0, 0x80, 0x01), in
// several window-system layouts.
TEST(StoreAsFrame, ReadsEveryUsualLayout) {
  // A layout is bits per pixel, byte order, then the red, green and blue masks. The masks apply to
  // the pixel value after its bytes are put in order: 0x10 0x80 with the low byte first is 0x8010.
  struct Case {
    const char* what;
    PixelLayout layout;
    std::vector<unsigned char> row;
    Bgrx first, second;  // the fourth byte is only checked where it is set
    bool fourth_is_opaque;
  } cases[] = {
      {"blue-green-red-x",
       {32, ByteOrder::LsbFirst, 0xff0000, 0xff00, 0xff},
       {0x10, 0x20, 0x30, 0x00, 0xf0, 0x80, 0x01, 0x00},
       {0x10, 0x20, 0x30, 0},
       {0xf0, 0x80, 0x01, 0},
       false},
      {"red in the low byte",
       {32, ByteOrder::LsbFirst, 0xff, 0xff00, 0xff0000},
       {0x30, 0x20, 0x10, 0x00, 0x01, 0x80, 0xf0, 0x00},
       {0x10, 0x20, 0x30, 0},
       {0xf0, 0x80, 0x01, 0},
       true},
      {"most significant byte first",
       {32, ByteOrder::MsbFirst, 0xff0000, 0xff00, 0xff},
       {0x00, 0x30, 0x20, 0x10, 0x00, 0x01, 0x80, 0xf0},
       {0x10, 0x20, 0x30, 0},
       {0xf0, 0x80, 0x01, 0},
       true},
      {"packed 24 bits",
       {24, ByteOrder::LsbFirst, 0xff0000, 0xff00, 0xff},
       {0x10, 0x20, 0x30, 0xf0, 0x80, 0x01},
       {0x10, 0x20, 0x30, 0},
       {0xf0, 0x80, 0x01, 0},
       true},
      // 5-6-5: 0xf800 full red, 0x07e0 full green; 0x8010 = red 16/31, blue 16/31.
      {"16 bits 5-6-5",
       {16, ByteOrder::LsbFirst, 0xf800, 0x07e0, 0x001f},
       {0x00, 0xf8, 0x10, 0x80},
       {0x00, 0x00, 0xff, 0},
       {132, 0x00, 132, 0},
       true},
      {"16 bits, high byte first",
       {16, ByteOrder::MsbFirst, 0xf800, 0x07e0, 0x001f},
       {0x07, 0xe0, 0x00, 0x1f},
       {0x00, 0xff, 0x00, 0},
       {0xff, 0x00, 0x00, 0},
       true},
      {"30-bit colour",
       {32, ByteOrder::LsbFirst, 0x3ff00000, 0x000ffc00, 0x000003ff},
       {0xff, 0x03, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f},
       {0xff, 0x00, 0x00, 0},
       {0x00, 0x00, 0xff, 0},
       true},
  };
  // Narrow channels are stretched to the full byte range and rounded: 16 of 31 gives 16 x 255 / 31
  // = 131.6, so 132. The 10-bit maximum 1023 likewise becomes 255.
  for (const auto& c : cases) {
    Frame f;
    // The packed 24-bit row is 6 bytes and its stride 9, so a reader that ignored the stride would
    // begin the second row in the padding.
    const std::size_t stride = c.row.size() + 3;  // rows with padding behind them
    // The filler differs from zero, so padding read as pixels shows up in the colours.
    std::vector<unsigned char> src(stride * 2, 0xee);
    std::copy(c.row.begin(), c.row.end(), src.begin());
    // Both rows hold the same pixels, so one pair of expected values serves for each y.
    std::copy(c.row.begin(), c.row.end(), src.begin() + stride);
    ASSERT_TRUE(store_as_frame(src.data(), stride, c.layout, 2, 2, f)) << c.what;
    EXPECT_EQ(f.width, 2u);
    EXPECT_EQ(f.height, 2u);
    // The frame's own rows are tight, 2 pixels x 4 bytes, whatever padding the source had.
    EXPECT_EQ(f.stride, 8u);
    for (std::uint32_t y = 0; y < 2; ++y) {
      Bgrx a = frame_pixel(f, 0, y), b = frame_pixel(f, 1, y);
      // Where the fourth byte is left open, it is cleared before comparing so that its value
      // cannot matter.
      if (!c.fourth_is_opaque) a[3] = b[3] = 0;
      Bgrx want_a = c.first, want_b = c.second;
      if (c.fourth_is_opaque) want_a[3] = want_b[3] = 0xff;
      EXPECT_EQ(a, want_a) << c.what << " row " << y;
      EXPECT_EQ(b, want_b) << c.what << " row " << y;
    }
  }
}

TEST(StoreAsFrame, RefusesLayoutsItCannotRead) {
  // Large enough for two rows of 16 bytes, so the layouts below are refused for their format and
  // not for the buffer.
  unsigned char src[64] = {};
  Frame f;
  struct Case {
    PixelLayout layout;
    const char* error;
  } cases[] = {
      {{8, ByteOrder::LsbFirst, 0xe0, 0x1c, 0x03}, "unexpected capture format (8 bpp)"},
      {{32, ByteOrder::LsbFirst, 0xff00ff, 0xff00, 0xff}, "unexpected capture format (32 bpp)"},  // a mask with a hole
      {{32, ByteOrder::LsbFirst, 0xff0000, 0, 0xff}, "unexpected capture format (32 bpp)"},
      {{16, ByteOrder::LsbFirst, 0xff0000, 0xff00, 0xff}, "unexpected capture format (16 bpp)"},  // past 16 bits
  };
  for (const auto& c : cases) {
    auto s = store_as_frame(src, 16, c.layout, 2, 2, f);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
  // Here the layout is accepted and the stride is at fault: 7 bytes cannot hold a row of two
  // pixels.
  auto short_rows = store_as_frame(src, 7, PixelLayout{}, 2, 2, f);
  ASSERT_FALSE(short_rows);
  EXPECT_EQ(short_rows.error(), "bad capture buffer");
}

// A part of a frame: only its own pixels change, and it must fit.
TEST(StoreIntoFrame, WritesOnlyItsPartOfTheFrame) {
  Frame f;
  resize_frame(f, 4, 3);
  // Zeroed so that each pixel written later stands out from the untouched ones.
  std::fill(f.pixels->begin(), f.pixels->end(), 0);
  const PixelLayout red_low{32, ByteOrder::LsbFirst, 0xff, 0xff00, 0xff0000};
  const unsigned char src[] = {0x30, 0x20, 0x10, 0x00, 0x01, 0x80, 0xf0, 0x00};  // one row of two pixels
  // The part ends exactly at the frame's edges: 2 + 2 = 4 across and 2 + 1 = 3 down.
  ASSERT_TRUE(store_into_frame(src, 8, red_low, 2, 1, f, 2, 2));
  EXPECT_EQ(frame_pixel(f, 2, 2), (Bgrx{0x10, 0x20, 0x30, 0xff}));
  EXPECT_EQ(frame_pixel(f, 3, 2), (Bgrx{0xf0, 0x80, 0x01, 0xff}));
  // A stored pixel has 0xff as its fourth byte, so it differs from zero whatever its colour.
  int touched = 0;
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) touched += frame_pixel(f, x, y) != Bgrx{0, 0, 0, 0};
  EXPECT_EQ(touched, 2);
  // Each start is one step too far: 3 + 2 = 5 passes the width of 4, and 3 + 1 = 4 passes the
  // height of 3.
  for (auto [x, y] : {std::pair{3u, 0u}, std::pair{0u, 3u}}) {
    auto s = store_into_frame(src, 8, red_low, 2, 1, f, x, y);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "bad capture buffer");
  }
  // A refused part must not resize the frame.
  EXPECT_EQ(f.width, 4u);
}

}  // namespace
}  // namespace kv::platform
