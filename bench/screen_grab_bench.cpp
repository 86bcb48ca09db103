// Cost of the freeze frame and of the selection cut, all in one run: a
// full-screen grab through a new MIT-SHM segment, through the kept one, and
// through XGetImage; the grab into a fresh frame; the cut of the whole frame
// to RGBA; beside a memcpy of the frame and the first touch of fresh memory.
//
//   KV_SCREEN=3840x2160x24 bash scripts/with-display build/dev/bench/screen_grab_bench [runs]
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would shadow kv::Status

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <vector>

#include "platform/linux/x11_screen_grabber.h"
#include "platform/screen_frame.h"

namespace {

using kv::platform::Frame;
using kv::platform::PixelRect;
using kv::platform::x11::X11ScreenGrabber;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double time_ms(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool failed(const kv::Status& s) {
  if (s) return false;
  std::fprintf(stderr, "%s\n", s.error().c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  auto probe = X11ScreenGrabber::create();
  if (!probe) {
    std::fprintf(stderr, "%s\n", probe.error().c_str());
    return 1;
  }
  // The screen's size from the server: the grabber clamps regions past the
  // edge, so widening grabs until one fails overstates it.
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  Frame frame;
  PixelRect screen{0, 0, static_cast<std::uint32_t>(DisplayWidth(dpy, DefaultScreen(dpy))),
                   static_cast<std::uint32_t>(DisplayHeight(dpy, DefaultScreen(dpy)))};
  XCloseDisplay(dpy);
  const std::size_t bytes = std::size_t{screen.width} * screen.height * 4;

  std::vector<double> memcpy_touched, touch_plain, touch_advised, first_grab, reused_grab, plain_grab, fresh_frame_grab,
      cut_steady, cut_fresh;
  std::vector<unsigned char> src(bytes, 1), dst(bytes, 0);
  std::list<std::vector<unsigned char>> kept;  // fresh memory stays fresh only while nothing gives it back
  std::list<Frame> kept_frames;
  std::list<kv::RgbaBitmap> kept_cuts;

  auto reused = X11ScreenGrabber::create();
  auto plain = X11ScreenGrabber::create({.display_name = "", .use_shm = false});
  if (!reused || !plain) return 1;
  Frame steady;
  if (failed((*reused)->grab(screen, steady))) return 1;

  // Each kind in a loop of its own: what one loop frees, the allocator hands
  // to the next allocation, and that memory is no longer fresh.
  for (int i = 0; i < runs; ++i) {
    src[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    memcpy_touched.push_back(time_ms([&] { std::memcpy(dst.data(), src.data(), bytes); }));
  }
  for (int i = 0; i < runs; ++i)
    touch_plain.push_back(time_ms([&] {
      kept.emplace_back(bytes);
      std::memcpy(kept.back().data(), src.data(), bytes);
    }));
  for (int i = 0; i < runs; ++i)
    touch_advised.push_back(time_ms([&] {
      kept.push_back(kv::platform::make_pixel_buffer(bytes));
      std::memcpy(kept.back().data(), src.data(), bytes);
    }));
  for (int i = 0; i < runs; ++i) {
    auto fresh = X11ScreenGrabber::create();
    if (!fresh) return 1;
    first_grab.push_back(time_ms([&] { failed((*fresh)->grab(screen, steady)); }));
  }
  for (int i = 0; i < runs; ++i) reused_grab.push_back(time_ms([&] { failed((*reused)->grab(screen, steady)); }));
  for (int i = 0; i < runs; ++i)
    fresh_frame_grab.push_back(time_ms([&] { failed((*reused)->grab(screen, kept_frames.emplace_back())); }));
  for (int i = 0; i < runs; ++i) plain_grab.push_back(time_ms([&] { failed((*plain)->grab(screen, steady)); }));
  for (int i = 0; i < runs; ++i)
    cut_fresh.push_back(time_ms([&] { kept_cuts.push_back(*kv::platform::cut_rgba(steady, screen)); }));
  kept.clear();
  kept_frames.clear();
  kept_cuts.clear();
  for (int i = 0; i < runs + 1; ++i)
    cut_steady.push_back(time_ms([&] { (void)kv::platform::cut_rgba(steady, screen); }));
  cut_steady.erase(cut_steady.begin());  // the first takes fresh memory

  auto row = [](const char* what, double ms) { std::printf("%-50s median %8.2f ms\n", what, ms); };
  std::printf("%u x %u screen, %zu-byte frame, %d runs\n", screen.width, screen.height, bytes, runs);
  row("memcpy of the frame into touched memory", median(memcpy_touched));
  row("memcpy into fresh memory, 4 KiB pages", median(touch_plain));
  row("memcpy into fresh memory, huge pages advised", median(touch_advised));
  row("full-screen grab, new SHM segment", median(first_grab));
  row("full-screen grab, kept SHM segment and frame", median(reused_grab));
  row("full-screen grab, kept segment, fresh frame", median(fresh_frame_grab));
  row("full-screen grab, XGetImage", median(plain_grab));
  row("cut + convert whole frame to RGBA, memory reused", median(cut_steady));
  row("cut + convert whole frame to RGBA, fresh memory", median(cut_fresh));
  std::printf("ratios to memcpy: new segment %.0fx, kept segment %.1fx, XGetImage %.0fx, cut %.1fx\n",
              median(first_grab) / median(memcpy_touched), median(reused_grab) / median(memcpy_touched),
              median(plain_grab) / median(memcpy_touched), median(cut_steady) / median(memcpy_touched));
  return 0;
}
