#pragma once
// What the whole-program benchmarks read and press on the display: pixels of
// the root window, and keys, pointer moves and the first button through XTest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace kv::bench {

struct ScreenProbe {
  Display* dpy = XOpenDisplay(nullptr);
  int width() const { return DisplayWidth(dpy, DefaultScreen(dpy)); }
  int height() const { return DisplayHeight(dpy, DefaultScreen(dpy)); }

  unsigned long pixel(int x, int y) const {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return p;
  }
  // Waits until the pixel differs from (or, with `equal`, matches) `value`.
  bool wait_pixel(int x, int y, unsigned long value, bool equal, double timeout_ms) const {
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() < timeout_ms) {
      if ((pixel(x, y) == value) == equal) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }
  void key(KeySym modifier, KeySym sym) const {
    KeyCode m = modifier ? XKeysymToKeycode(dpy, modifier) : 0, k = XKeysymToKeycode(dpy, sym);
    if (m) XTestFakeKeyEvent(dpy, m, True, 0);
    XTestFakeKeyEvent(dpy, k, True, 0);
    XTestFakeKeyEvent(dpy, k, False, 0);
    if (m) XTestFakeKeyEvent(dpy, m, False, 0);
    XFlush(dpy);
  }
  void move(int x, int y) const {
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
    XFlush(dpy);
  }
  void button(bool down) const {
    XTestFakeButtonEvent(dpy, 1, down, 0);
    XFlush(dpy);
  }
};

}  // namespace kv::bench
