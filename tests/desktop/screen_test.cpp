// Monitors and screen grabs on a real X server: the monitor list follows
// RandR (split with `xrandr --setmonitor`), and a grab reads back exactly the
// pixels painted on the root window, through MIT-SHM and without it (also on
// a 16-bit screen: KV_SCREEN=1280x800x16).
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_screen_grabber.h"
// Last: Xlib's macros (None, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace kv::platform::x11 {
namespace {

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

struct ScreenSize {
  int width = 0, height = 0;
};

ScreenSize screen_size(Display* dpy) {
  return {DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
}

// Two monitors side by side for the life of the object; the screen's own
// output goes to the left one so that RandR makes no third monitor for it.
class SplitScreen {
 public:
  explicit SplitScreen(ScreenSize size) {
    std::string half = std::to_string(size.width / 2) + "/254x" + std::to_string(size.height) + "/286+";
    ok_ = run("xrandr --setmonitor kv-left " + half + "0+0 screen") == 0 &&
          run("xrandr --setmonitor kv-right " + half + std::to_string(size.width / 2) + "+0 none") == 0;
  }
  ~SplitScreen() {
    run("xrandr --delmonitor kv-left");
    run("xrandr --delmonitor kv-right");
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The colour of pattern pixel (x, y), as red, green and blue.
std::uint32_t red_of(int x, int y) {
  return std::uint32_t(x * 3 + y) & 0xff;
}
std::uint32_t green_of(int, int y) {
  return std::uint32_t(y * 5) & 0xff;
}
std::uint32_t blue_of(int x, int y) {
  return std::uint32_t(x ^ y) & 0xff;
}

// A level placed into a colour mask keeps the mask's top bits.
unsigned long placed(unsigned long mask, std::uint32_t level) {
  int bits = std::popcount(mask);
  return (bits >= 8 ? level << (bits - 8) : level >> (8 - bits)) << std::countr_zero(mask);
}

unsigned long pixel_value(Visual* v, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return placed(v->red_mask, r) | placed(v->green_mask, g) | placed(v->blue_mask, b);
}

// What a grab reads back for a level painted through `mask`: the same level on
// 8-bit colours, the kept bits scaled back up to 0..255 otherwise.
unsigned char read_back(unsigned long mask, std::uint32_t level) {
  std::uint64_t max = mask >> std::countr_zero(mask);
  std::uint64_t kept = placed(mask, level) >> std::countr_zero(mask);
  return static_cast<unsigned char>((kept * 255 + max / 2) / max);
}

// Paints the pattern straight onto the root window: nothing covers it under
// Xvfb with openbox, and nothing repaints it while the test runs.
void paint_pattern(Display* dpy, PixelRect area) {
  int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  XImage* image =
      XCreateImage(dpy, visual, DefaultDepth(dpy, screen), ZPixmap, 0, nullptr, area.width, area.height, 32, 0);
  ASSERT_NE(image, nullptr);
  image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * area.height));
  for (int y = 0; y < int(area.height); ++y)
    for (int x = 0; x < int(area.width); ++x)
      XPutPixel(image, x, y, pixel_value(visual, red_of(x, y), green_of(x, y), blue_of(x, y)));
  XPutImage(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, screen), image, 0, 0, area.x, area.y, area.width, area.height);
  XSync(dpy, False);
  XDestroyImage(image);
}

class DesktopScreen : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(DesktopScreen, MonitorListFollowsRandR) {
  DisplayPtr own(XOpenDisplay(nullptr));
  ASSERT_TRUE(own);
  const ScreenSize size = screen_size(own.get());
  const std::uint32_t half = std::uint32_t(size.width / 2);
  auto displays = X11Displays::create();
  ASSERT_TRUE(displays) << displays.error();
  auto whole = (*displays)->list_displays();
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(whole->front().pixels, (PixelRect{0, 0, std::uint32_t(size.width), std::uint32_t(size.height)}));
  EXPECT_EQ(whole->front().width, size.width);
  EXPECT_EQ(whole->front().scale, 1);
  {
    SplitScreen split(size);
    ASSERT_TRUE(split.ok());
    auto halves = (*displays)->list_displays();
    ASSERT_TRUE(halves) << halves.error();
    ASSERT_EQ(halves->size(), 2u);
    const DisplayInfo& left = (*halves)[0];
    const DisplayInfo& right = (*halves)[1];
    EXPECT_EQ(left.id, XInternAtom(own.get(), "kv-left", True));
    EXPECT_EQ(right.id, XInternAtom(own.get(), "kv-right", True));
    EXPECT_EQ(left.pixels, (PixelRect{0, 0, half, std::uint32_t(size.height)}));
    EXPECT_EQ(right.pixels, (PixelRect{std::int32_t(half), 0, half, std::uint32_t(size.height)}));
    EXPECT_EQ(right.x, half);
    EXPECT_EQ(right.width, half);

    auto again = (*displays)->list_displays();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 2u);
    EXPECT_EQ((*again)[0].id, left.id);
    EXPECT_EQ((*again)[1].id, right.id);
  }
  auto back = (*displays)->list_displays();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front().id, whole->front().id);
  EXPECT_EQ(back->front().width, size.width);
}

TEST(ScaledScreen, MonitorsInPointsWithGdksScale) {
  setenv("GDK_SCALE", "2", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto displays = X11Displays::create();
  ASSERT_TRUE(displays);
  auto list = (*displays)->list_displays();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const DisplayInfo& d = list->front();
  EXPECT_EQ(d.scale, 2);
  EXPECT_EQ(d.width, d.pixels.width / 2);
  EXPECT_EQ(d.height, d.pixels.height / 2);
  EXPECT_EQ(d.pixels.width, std::uint32_t(DisplayWidth(gdk_x11_get_default_xdisplay(), 0)));
}

TEST_F(DesktopScreen, GrabReadsThePaintedPixelsExactly) {
  DisplayPtr own(XOpenDisplay(nullptr));
  ASSERT_TRUE(own);
  const PixelRect area{101, 53, 317, 211};
  paint_pattern(own.get(), area);
  Visual* v = DefaultVisual(own.get(), DefaultScreen(own.get()));
  auto blue = [v](int x, int y) { return read_back(v->blue_mask, blue_of(x, y)); };
  auto green = [v](int x, int y) { return read_back(v->green_mask, green_of(x, y)); };
  auto red = [v](int x, int y) { return read_back(v->red_mask, red_of(x, y)); };

  for (bool shm : {true, false}) {
    auto grabber = X11ScreenGrabber::create({.display_name = "", .use_shm = shm});
    ASSERT_TRUE(grabber) << grabber.error();
    Frame frame;
    auto grabbed = (*grabber)->grab(area, frame);
    ASSERT_TRUE(grabbed) << grabbed.error();
    EXPECT_EQ((*grabber)->shm_active(), shm);
    EXPECT_EQ((*grabber)->segments_created(), shm ? 1u : 0u);
    ASSERT_EQ(frame.width, area.width);
    ASSERT_EQ(frame.height, area.height);
    int wrong = 0;
    for (int y = 0; y < int(area.height); ++y)
      for (int x = 0; x < int(area.width); ++x) {
        const unsigned char* p = frame.pixels->data() + std::size_t(y) * frame.stride + std::size_t(x) * 4;
        wrong += p[0] != blue(x, y) || p[1] != green(x, y) || p[2] != red(x, y);
      }
    EXPECT_EQ(wrong, 0) << (shm ? "shm" : "XGetImage");

    // The selection cut from the frame: a corner of the pattern, as RGBA.
    auto cut = cut_rgba(frame, {300, 200, 50, 50});
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->width, 17u);
    ASSERT_EQ(cut->height, 11u);
    const unsigned char* last = cut->pixels.data() + cut->pixels.size() - 4;
    EXPECT_EQ(last[0], red(316, 210));
    EXPECT_EQ(last[1], green(316, 210));
    EXPECT_EQ(last[2], blue(316, 210));
    EXPECT_EQ(last[3], 255);
  }
}

TEST_F(DesktopScreen, GrabsReuseTheSegmentAndTheFrame) {
  auto grabber = X11ScreenGrabber::create();
  ASSERT_TRUE(grabber) << grabber.error();
  X11ScreenGrabber& g = **grabber;
  DisplayPtr own(XOpenDisplay(nullptr));
  ASSERT_TRUE(own);
  const ScreenSize size = screen_size(own.get());
  const PixelRect whole{0, 0, std::uint32_t(size.width), std::uint32_t(size.height)};
  Frame frame;
  ASSERT_TRUE(g.grab({0, 0, 640, 480}, frame));
  ASSERT_EQ(g.segments_created(), 1u);
  const unsigned char* buffer = frame.pixels->data();

  ASSERT_TRUE(g.grab({0, 0, 640, 480}, frame));
  ASSERT_TRUE(g.grab({300, 10, 320, 200}, frame));  // smaller: the same segment
  EXPECT_EQ(g.segments_created(), 1u);
  EXPECT_EQ(frame.pixels->data(), buffer);
  EXPECT_EQ(frame.width, 320u);

  ASSERT_TRUE(g.grab(whole, frame));  // larger: made anew, once
  ASSERT_TRUE(g.grab(whole, frame));
  EXPECT_EQ(g.segments_created(), 2u);
  EXPECT_TRUE(g.shm_active());
}

// The shared memory the process maps, in segments.
int mapped_segments() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find("/SYSV") != std::string::npos;
  return n;
}

// A frame of the screen's layout is read straight into a segment of its own,
// which it keeps for the next grab into it and lets go with itself: between
// captures the program holds one segment per display and no other copy.
TEST_F(DesktopScreen, EachFrameKeepsASegmentOfItsOwnUntilItGoes) {
  auto grabber = X11ScreenGrabber::create();
  ASSERT_TRUE(grabber) << grabber.error();
  X11ScreenGrabber& g = **grabber;
  const int before = mapped_segments();
  Frame a, b;
  ASSERT_TRUE(g.grab({0, 0, 640, 480}, a));
  ASSERT_TRUE(g.grab({100, 100, 320, 240}, b));
  EXPECT_EQ(g.segments_created(), 2u);
  EXPECT_NE(a.pixels->data(), b.pixels->data());
  EXPECT_EQ(mapped_segments(), before + 2);
  ASSERT_TRUE(g.grab({0, 0, 640, 480}, a));
  ASSERT_TRUE(g.grab({100, 100, 320, 240}, b));
  EXPECT_EQ(g.segments_created(), 2u) << "grabbed again into the segments they have";
  b = Frame{};
  EXPECT_EQ(mapped_segments(), before + 1);
  grabber->reset();  // the frame outlives its grabber
  ASSERT_TRUE(a.pixels);
  EXPECT_EQ(a.width, 640u);
  a = Frame{};
  EXPECT_EQ(mapped_segments(), before);
}

// A monitor may reach past the screen's edges: the part on the screen is read
// exactly, the rest is black; an area with no pixel on the screen is refused.
TEST_F(DesktopScreen, GrabReadsThePartOfAnAreaThatIsOnTheScreen) {
  DisplayPtr own(XOpenDisplay(nullptr));
  ASSERT_TRUE(own);
  const auto [w, h] = screen_size(own.get());
  Visual* v = DefaultVisual(own.get(), DefaultScreen(own.get()));
  struct Case {
    PixelRect area;     // grabbed
    PixelRect painted;  // the part of it on the screen, painted with the pattern
  } cases[] = {
      {{-100, 0, 400, 300}, {0, 0, 300, 300}},
      {{w - 200, h - 100, 300, 160}, {w - 200, h - 100, 200, 100}},
      {{-40, -30, 200, 100}, {0, 0, 160, 70}},
  };
  for (bool shm : {true, false}) {
    auto grabber = X11ScreenGrabber::create({.display_name = "", .use_shm = shm});
    ASSERT_TRUE(grabber) << grabber.error();
    Frame frame;
    for (const Case& c : cases) {
      paint_pattern(own.get(), c.painted);
      auto grabbed = (*grabber)->grab(c.area, frame);
      ASSERT_TRUE(grabbed) << grabbed.error();
      ASSERT_EQ(frame.width, c.area.width);
      ASSERT_EQ(frame.height, c.area.height);
      const int dx = c.painted.x - c.area.x, dy = c.painted.y - c.area.y;
      int wrong = 0;
      for (int y = 0; y < int(c.area.height); ++y)
        for (int x = 0; x < int(c.area.width); ++x) {
          const unsigned char* p = frame.pixels->data() + std::size_t(y) * frame.stride + std::size_t(x) * 4;
          const int px = x - dx, py = y - dy;
          const bool on = px >= 0 && py >= 0 && px < int(c.painted.width) && py < int(c.painted.height);
          if (on)
            wrong += p[0] != read_back(v->blue_mask, blue_of(px, py)) ||
                     p[1] != read_back(v->green_mask, green_of(px, py)) ||
                     p[2] != read_back(v->red_mask, red_of(px, py));
          else
            wrong += p[0] != 0 || p[1] != 0 || p[2] != 0;
        }
      EXPECT_EQ(wrong, 0) << (shm ? "shm " : "XGetImage ") << c.area.x << "," << c.area.y;
    }
  }

  auto grabber = X11ScreenGrabber::create();
  ASSERT_TRUE(grabber);
  Frame frame;
  auto off = (*grabber)->grab({-500, 0, 500, 300}, frame);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "the area 500x300 at -500,0 lies wholly outside the " + std::to_string(w) + "x" +
                             std::to_string(h) + " screen");
  auto empty = (*grabber)->grab({0, 0, 0, 10}, frame);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the area is empty");
}

}  // namespace
}  // namespace kv::platform::x11
