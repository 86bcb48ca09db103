#include "platform/screen_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>

#include "platform/pixel_rect.h"

namespace kv::platform {
namespace {

// A frame whose pixel (x, y) holds blue = x, green = y, red = 200 + x + y and
// a junk fourth byte that must never show up.
Frame numbered_frame(std::uint32_t width, std::uint32_t height) {
  Frame f;
  resize_frame(f, width, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      unsigned char* p = f.pixels->data() + y * f.stride + x * 4;
      p[0] = static_cast<unsigned char>(x);
      p[1] = static_cast<unsigned char>(y);
      p[2] = static_cast<unsigned char>(200 + x + y);
      p[3] = 0x5a;
    }
  return f;
}

std::array<unsigned char, 4> pixel(const RgbaBitmap& b, std::uint32_t x, std::uint32_t y) {
  const unsigned char* p = b.pixels.data() + (std::size_t{y} * b.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::array<unsigned char, 4> expected(std::uint32_t x, std::uint32_t y) {
  return {static_cast<unsigned char>(200 + x + y), static_cast<unsigned char>(y), static_cast<unsigned char>(x), 255};
}

TEST(CutRgba, SwapsRedAndBlueAndMakesAlphaOpaque) {
  Frame f = numbered_frame(5, 3);
  auto cut = cut_rgba(f, {1, 1, 3, 2});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->width, 3u);
  EXPECT_EQ(cut->height, 2u);
  ASSERT_EQ(cut->pixels.size(), 3u * 2 * 4);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) EXPECT_EQ(pixel(*cut, x, y), expected(x + 1, y + 1)) << x << "," << y;
}

TEST(CutRgbaShared, ReusesTheMemoryOfReleasedCutsWithFreshPixels) {
  release_spare_pixels();
  Frame f = numbered_frame(64, 48);
  auto first = cut_rgba_shared(f, {0, 0, 64, 48});
  ASSERT_TRUE(first) << first.error();
  const unsigned char* memory = (*first)->pixels.data();
  first->reset();  // the last holder lets go

  // A smaller cut takes the kept memory; what it shows is its own rectangle.
  auto second = cut_rgba_shared(f, {10, 5, 20, 30});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->pixels.data(), memory);
  ASSERT_EQ((*second)->pixels.size(), 20u * 30 * 4);
  for (std::uint32_t y = 0; y < 30; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) ASSERT_EQ(pixel(**second, x, y), expected(x + 10, y + 5)) << x << "," << y;

  // While it is held, another cut gets memory of its own, and it is whole.
  auto third = cut_rgba_shared(f, {0, 0, 64, 48});
  ASSERT_TRUE(third);
  EXPECT_NE((*third)->pixels.data(), (*second)->pixels.data());
  EXPECT_EQ(pixel(**third, 63, 47), expected(63, 47));
  EXPECT_FALSE(cut_rgba_shared(f, {64, 0, 5, 5}));  // off the frame
}

TEST(CutRgbaShared, TakesMemoryMadeAheadAndMakesItOnlyOnce) {
  release_spare_pixels();
  keep_spare_pixels(64 * 48 * 4);
  keep_spare_pixels(20 * 30 * 4);  // the one kept is large enough
  ASSERT_EQ(spare_pixel_buffers(), 1u);
  Frame f = numbered_frame(64, 48);
  auto cut = cut_rgba_shared(f, {0, 0, 64, 48});
  ASSERT_TRUE(cut);
  EXPECT_EQ(spare_pixel_buffers(), 0u);
  EXPECT_EQ(pixel(**cut, 63, 47), expected(63, 47));
  cut->reset();
  EXPECT_EQ(spare_pixel_buffers(), 1u);
  release_spare_pixels();
  EXPECT_EQ(spare_pixel_buffers(), 0u);
}

TEST(CutRgba, ClipsRectanglesAtTheFramesBorders) {
  Frame f = numbered_frame(6, 4);
  struct Case {
    PixelRect rect;
    std::uint32_t x, y, width, height;  // what is left on the frame
  } cases[] = {
      {{0, 0, 6, 4}, 0, 0, 6, 4},    // the whole frame
      {{4, 2, 10, 10}, 4, 2, 2, 2},  // past the right and bottom edges
      {{-2, -1, 4, 3}, 0, 0, 2, 2},  // before the left and top edges
      {{5, 3, 1, 1}, 5, 3, 1, 1},    // the last pixel
      {{-9, -9, 100, 100}, 0, 0, 6, 4},
  };
  for (const auto& c : cases) {
    auto cut = cut_rgba(f, c.rect);
    ASSERT_TRUE(cut) << c.rect.x << "," << c.rect.y;
    ASSERT_EQ(cut->width, c.width);
    ASSERT_EQ(cut->height, c.height);
    for (std::uint32_t y = 0; y < c.height; ++y)
      for (std::uint32_t x = 0; x < c.width; ++x) ASSERT_EQ(pixel(*cut, x, y), expected(c.x + x, c.y + y));
  }
}

TEST(CutRgba, RefusesRectanglesWithoutPixels) {
  Frame f = numbered_frame(6, 4);
  for (PixelRect r : {PixelRect{0, 0, 0, 3}, PixelRect{0, 0, 3, 0}, PixelRect{6, 0, 2, 2}, PixelRect{0, 4, 2, 2},
                      PixelRect{-3, 0, 3, 2}}) {
    auto cut = cut_rgba(f, r);
    ASSERT_FALSE(cut) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    EXPECT_EQ(cut.error(), "the selection holds no pixels");
  }
  EXPECT_FALSE(cut_rgba(Frame{}, {0, 0, 1, 1}));
}

// Rows long enough for the blocked loop and a tail, at odd offsets.
TEST(CutRgba, WideRowsMatchAPixelByPixelConversion) {
  Frame f;
  resize_frame(f, 101, 7);
  std::mt19937 random(42);
  for (auto& b : *f.pixels) b = static_cast<unsigned char>(random());
  PixelRect r{3, 2, 95, 4};
  auto cut = cut_rgba(f, r);
  ASSERT_TRUE(cut);
  for (std::uint32_t y = 0; y < r.height; ++y)
    for (std::uint32_t x = 0; x < r.width; ++x) {
      const unsigned char* s = f.pixels->data() + (y + 2) * f.stride + (x + 3) * 4;
      ASSERT_EQ(pixel(*cut, x, y), (std::array<unsigned char, 4>{s[2], s[1], s[0], 255})) << x << "," << y;
    }
}

TEST(ResizeFrame, KeepsALargeEnoughBufferAndLeavesOldHoldersAlone) {
  Frame f;
  resize_frame(f, 64, 32);
  EXPECT_EQ(f.stride, 256u);
  auto* first = f.pixels.get();
  const unsigned char* first_bytes = f.pixels->data();

  resize_frame(f, 32, 32);  // smaller: same memory
  EXPECT_EQ(f.pixels.get(), first);
  EXPECT_EQ(f.pixels->data(), first_bytes);
  EXPECT_EQ(f.stride, 128u);

  auto painted = f.pixels;   // a painter still shows the old picture
  resize_frame(f, 128, 64);  // larger: a new buffer, the old one stays whole for its holder
  EXPECT_NE(f.pixels.get(), first);
  EXPECT_GE(f.pixels->size(), 128u * 64 * 4);
  EXPECT_EQ(painted->data(), first_bytes);
  EXPECT_EQ(painted->size(), 64u * 32 * 4);
}

TEST(PixelRectOf, CoversEveryTouchedPixel) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y, w, h, scale;
    PixelRect want;
  } cases[] = {
      {10, 20, 100, 50, 1, {10, 20, 100, 50}},
      {10, 20, 100, 50, 2, {20, 40, 200, 100}},  // full resolution on a scaled display
      {10.5, 0, 0.5, 1, 1, {10, 0, 1, 1}},       // half a point still takes its pixel
      {10.25, 0.75, 1, 1, 1, {10, 0, 2, 2}},
      {0.1 * 3, 0, 0.7, 1, 10, {3, 0, 7, 10}},  // a hair off whole pixels
      {-1.5, 0, 1, 1, 1, {-2, 0, 2, 1}},
      {5, 5, 0, 10, 1, {5, 5, 0, 10}},
      {5, 5, kNaN, -3, 1, {5, 5, 0, 0}},
      {kNaN, 2, 3, 4, kNaN, {0, 2, 3, 4}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pixel_rect_of(c.x, c.y, c.w, c.h, c.scale), c.want) << c.x << "," << c.y << " " << c.w << "x" << c.h;
}

}  // namespace
}  // namespace kv::platform
