#include "shell/gtk/paint_memory.h"

#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/linux/glib_closures.h"

namespace kv::shell::gtk {

namespace {

using SurfacePtr = glib::CairoSurfacePtr;

constexpr guint kTrimDelaySeconds = 3;
guint pending_trim = 0;

}  // namespace

void trim_paint_memory() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = gdk_x11_display_get_xdisplay(display);
  Screen* screen = DefaultScreenOfDisplay(x);
  // Cairo keeps one device per X connection: this surface shares GDK's pools.
  SurfacePtr root(cairo_xlib_surface_create(x, RootWindowOfScreen(screen), DefaultVisualOfScreen(screen), 1, 1));
  // Large enough to be made in shared memory; its making and its end each
  // free the pools that hold nothing.
  SurfacePtr probe(cairo_surface_create_similar_image(root.get(), CAIRO_FORMAT_RGB24, 64, 64));
}

void trim_paint_memory_soon() {
  if (pending_trim) return;
  pending_trim = glib::timeout_seconds_once(kTrimDelaySeconds, [] {
    pending_trim = 0;
    trim_paint_memory();
  });
}

}  // namespace kv::shell::gtk
