/*
 * Lists the monitors by asking RandR through GDK's X connection, or the root window's geometry
 * when RandR gives none. Whether the server can list monitors is settled once, in create; each
 * listing then collects raw pixel rectangles and passes them on with GDK's scale for conversion.
 */
#include "platform/linux/x11_displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

#include "core/owned_ptr.h"

namespace kv::platform::x11 {

namespace {

using MonitorsPtr = OwnedPtr<XRRMonitorInfo, XRRFreeMonitors>;

Display* gdk_xdisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

}  // namespace

Result<std::unique_ptr<X11Displays>> X11Displays::create() {
  Display* dpy = gdk_xdisplay();
  if (!dpy) return fail("an X11 display is needed");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Monitor lists came with RandR 1.5: version 1.4 gives false, 1.5 and 2.0 give true. False is no
  // failure, as listing then uses the whole screen.
  bool monitors = XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
                  (major > 1 || (major == 1 && minor >= 5));
  return std::unique_ptr<X11Displays>(new X11Displays(monitors));
}

Result<std::vector<DisplayInfo>> X11Displays::list_displays() {
  Display* dpy = gdk_xdisplay();
  if (!dpy) return fail("an X11 display is needed");
  Window root = DefaultRootWindow(dpy);
  GdkDisplay* gdk_display = gdk_display_get_default();
  std::vector<RawMonitor> raw;

  gdk_x11_display_error_trap_push(gdk_display);
  if (has_monitors_) {
    int n = 0;
    // True asks for active monitors only. The array is one allocation, freed as a whole.
    MonitorsPtr monitors(XRRGetMonitors(dpy, root, True, &n));
    for (int i = 0; monitors && i < n; ++i) {
      const XRRMonitorInfo& m = monitors.get()[i];
      raw.push_back({static_cast<std::uint32_t>(m.name), double(m.x), double(m.y), double(m.width), double(m.height),
                     m.primary != 0});
    }
  }
  // Also reached when the RandR request failed: its error is swallowed by the trap and leaves the
  // list empty.
  if (raw.empty()) {
    // The screen's size now, not the one cached when the connection opened.
    Window root_back = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(dpy, root, &root_back, &x, &y, &width, &height, &border, &depth))
      raw.push_back({0, 0, 0, double(width), double(height), true});
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);

  GdkWindow* gdk_root = gdk_get_default_root_window();
  // The scale is a whole number; without a root window sizes stay in pixels.
  double scale = gdk_root ? gdk_window_get_scale_factor(gdk_root) : 1;
  return display_infos_from(raw, scale);
}

}  // namespace kv::platform::x11
