// Test helper: makes a PNG the background of the X root window, so tests
// have a known picture on screen.   paint_root picture.png
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, argv[1])) return 1;
  png.format = PNG_FORMAT_BGRA;  // the byte order of 32-bit X images on little-endian machines
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) return 1;

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  int depth = DefaultDepth(dpy, screen);
  Pixmap pixmap = XCreatePixmap(dpy, root, png.width, png.height, depth);
  XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), depth, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), png.width, png.height, 32, 0);
  GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
  XPutImage(dpy, pixmap, gc, image, 0, 0, 0, 0, png.width, png.height);
  XSetWindowBackgroundPixmap(dpy, root, pixmap);
  XClearWindow(dpy, root);
  // The pixmap must outlive this client, or the background goes with it.
  XSetCloseDownMode(dpy, RetainPermanent);
  image->data = nullptr;
  XDestroyImage(image);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}
