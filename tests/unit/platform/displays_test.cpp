/*
 * Feeds made-up monitor bounds and a scale to display_infos_from and checks both results it
 * derives: whole pixels clamped to 32 bits, and points, which are those pixels divided by the
 * scale. No real display is needed.
 */
#include "platform/displays.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kv::platform {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DisplayInfos, ConvertEachMonitorsBounds) {
  // The four doubles are the expected points; with a scale of 1 they equal the expected pixels.
  struct Case {
    const char* what;
    RawMonitor raw;
    double x, y, width, height;
    PixelRect pixels;
  } cases[] = {
      {"plain", {7, 0, 0, 1920, 1080}, 0, 0, 1920, 1080, {0, 0, 1920, 1080}},
      {"left of the primary", {7, -1920, 0, 1920, 1080}, -1920, 0, 1920, 1080, {-1920, 0, 1920, 1080}},
      {"width 0 and negative height", {7, 10, 20, 0, -5}, 10, 20, 1, 1, {10, 20, 1, 1}},
      {"NaN everywhere", {7, kNaN, kNaN, kNaN, kNaN}, 0, 0, 1, 1, {0, 0, 1, 1}},
      {"fractions toward zero", {7, 10.7, -10.7, 99.9, 0.4}, 10, -10, 99, 1, {10, -10, 99, 1}},
      {"beyond 32 bits",
       {7, 1e12, -1e12, 1e12, 1e12},
       2147483647.0,
       -2147483648.0,
       4294967295.0,
       4294967295.0,
       {2147483647, -2147483648, 4294967295u, 4294967295u}},
  };
  for (const auto& c : cases) {
    auto list = display_infos_from(std::span(&c.raw, 1), 1);
    ASSERT_TRUE(list) << c.what;
    ASSERT_EQ(list->size(), 1u);
    const DisplayInfo& d = list->front();
    EXPECT_EQ(d.id, 7u) << c.what;
    EXPECT_EQ(d.x, c.x) << c.what;
    EXPECT_EQ(d.y, c.y) << c.what;
    EXPECT_EQ(d.width, c.width) << c.what;
    EXPECT_EQ(d.height, c.height) << c.what;
    EXPECT_EQ(d.pixels, c.pixels) << c.what;
    EXPECT_EQ(d.scale, 1.0) << c.what;
  }
}

TEST(DisplayInfos, PointsArePixelsOverTheScale) {
  // The odd width makes the division uneven: 3841 / 2 = 1920.5.
  RawMonitor raw{3, 3840, 0, 3841, 2160};
  auto list = display_infos_from(std::span(&raw, 1), 2);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().x, 1920);
  EXPECT_EQ(list->front().width, 1920);  // 1920.5 points keep their whole part
  EXPECT_EQ(list->front().height, 1080);
  EXPECT_EQ(list->front().scale, 2);
  // The pixel bounds ignore the scale and keep the odd width.
  EXPECT_EQ(list->front().pixels, (PixelRect{3840, 0, 3841, 2160}));

  // A scale that is zero, negative or not finite is replaced by 1, so the width stays 3841 and the
  // call still succeeds.
  for (double bad : {0.0, -2.0, kNaN, std::numeric_limits<double>::infinity()}) {
    auto plain = display_infos_from(std::span(&raw, 1), bad);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->front().scale, 1) << bad;
    EXPECT_EQ(plain->front().width, 3841) << bad;
  }
}

TEST(DisplayInfos, KeepOrderAndAtMostSixteen) {
  std::vector<RawMonitor> raw;
  // The ids fall from 100 to 84 while x rises, so sorting by id would be noticed; the seventeenth
  // monitor is the one dropped.
  for (std::uint32_t i = 0; i < 17; ++i) raw.push_back({100 - i, 100.0 * i, 0, 100, 100});
  auto list = display_infos_from(raw, 1);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 16u);
  for (std::uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ((*list)[i].id, 100 - i);
    EXPECT_EQ((*list)[i].x, 100.0 * i);
  }
}

TEST(DisplayInfos, NoMonitorIsAnError) {
  auto list = display_infos_from({}, 1);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "No monitors found");
}

}  // namespace
}  // namespace kv::platform
