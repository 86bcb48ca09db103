/*
 * Answers which window is active or focused, where the pointer is, and brings another window
 * forward, over GDK's own X connection. Windows here belong to other programs and can vanish
 * between two requests, so the requests that name one run inside a GDK error trap and a failure
 * becomes an empty or false result. The focus query asks the server first and falls back to the
 * window manager's active-window property. Nothing is cached: each call asks afresh.
 */
#include "platform/linux/x11_desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include "core/owned_ptr.h"

namespace kv::platform::x11 {

namespace {

// Null when GDK has no display or runs on another backend such as Wayland; the callers that talk X
// give up then.
Display* xdisplay() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
}

using XPropertyPtr = OwnedPtr<unsigned char, XFree>;

// One 32-bit-format item of a window property (a window or a cardinal).
std::optional<unsigned long> property_item(Display* dpy, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  // Offset 0 and length 1 count 32-bit units, so one item is fetched at most. A property of
  // another type comes back with its real type and no data, which the check on `actual` turns
  // away.
  int rc = XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, type, &actual, &format, &count,
                              &after, &raw);
  bool failed = gdk_x11_display_error_trap_pop(gd) != 0;
  XPropertyPtr data(raw);
  if (failed || rc != Success || actual != type || format != 32 || count < 1 || !data) return std::nullopt;
  // Xlib hands format 32 items over as longs, 8 bytes each on 64-bit Linux, so the cast must be to
  // unsigned long and not to a 32-bit type.
  return *reinterpret_cast<unsigned long*>(data.get());
}

// The map state is read only after the call is known to have succeeded, as `attrs` is not filled
// in otherwise. IsViewable also requires every ancestor to be mapped.
bool is_viewable(Display* dpy, Window w) {
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  XWindowAttributes attrs;
  bool exists = XGetWindowAttributes(dpy, w, &attrs) != 0;
  bool failed = gdk_x11_display_error_trap_pop(gd) != 0;
  return exists && !failed && attrs.map_state == IsViewable;
}

// The client window (the one the window manager knows by its WM_STATE) that
// `w` belongs to; for a window no manager handles, its top-most ancestor.
std::optional<Window> top_level_of(Display* dpy, Window w) {
  const Window root = DefaultRootWindow(dpy);
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  std::optional<Window> found;
  // Climbs from `w` towards the root. The bound of 64 steps ends the walk even if windows are
  // reparented meanwhile; the loop is left by break, not return, so that the error trap is popped
  // on every path.
  for (int depth = 0; depth < 64 && w != None && w != root; ++depth) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    // A length of 0 fetches no data: the type alone tells whether the property exists, as it stays
    // None on a window without it.
    XGetWindowProperty(dpy, w, wm_state, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after, &raw);
    XPropertyPtr data(raw);
    if (actual != None) {
      found = w;
      break;
    }
    Window root_back = None, parent = None;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root_back, &parent, &children, &n)) break;
    const OwnedPtr<Window, XFree> listed(children);  // only the parent is wanted
    if (parent == root) {
      found = w;
      break;
    }
    w = parent;
  }
  // An error means a window went away during the walk, so even a window already found is dropped.
  if (gdk_x11_display_error_trap_pop(gd) != 0) return std::nullopt;
  return found;
}

}  // namespace

std::optional<ActiveWindow> X11DesktopSession::active_window() {
  Display* dpy = xdisplay();
  if (!dpy) return std::nullopt;
  auto w = property_item(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // A manager may leave a window that was minimised named here.
  if (!w || *w == 0 || !is_viewable(dpy, static_cast<Window>(*w))) return std::nullopt;
  ActiveWindow out;
  out.window = static_cast<std::uint32_t>(*w);
  // The pid is optional: a window without the property is still reported, with `pid` left at its
  // default.
  if (auto pid = property_item(dpy, static_cast<Window>(*w), "_NET_WM_PID", XA_CARDINAL))
    out.pid = static_cast<std::int32_t>(*pid);
  return out;
}

std::optional<std::uint32_t> X11DesktopSession::focused_window() {
  Display* dpy = xdisplay();
  if (!dpy) return std::nullopt;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  // None and PointerRoot are special values rather than windows, and the root belongs to no
  // program, so none of them is worth walking up from.
  if (focus != None && focus != PointerRoot && focus != DefaultRootWindow(dpy))
    if (auto top = top_level_of(dpy, focus)) return static_cast<std::uint32_t>(*top);
  // No window holds the focus itself: the manager's word is all there is.
  if (auto active = active_window()) return active->window;
  return std::nullopt;
}

std::optional<PointerLocation> X11DesktopSession::pointer() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!device) return std::nullopt;
  int x = 0, y = 0;
  // GDK gives the position in its own units, which are X pixels divided by the window scale: pixel
  // 300 at scale 2 is 150.
  gdk_device_get_position(device, nullptr, &x, &y);
  return PointerLocation{static_cast<double>(x), static_cast<double>(y)};
}

// True means that the window was viewable and the server accepted the requests, not that the
// window has the focus: the manager acts on the message later.
bool X11DesktopSession::activate(std::uint32_t window) {
  Display* dpy = xdisplay();
  if (!dpy || window == 0) return false;
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  XWindowAttributes attrs;
  bool exists = XGetWindowAttributes(dpy, window, &attrs) != 0 && attrs.map_state == IsViewable;
  if (exists) {
    // A pager's request (source 2), which window managers honour without
    // focus-stealing checks; then the focus itself, for managers that ignore it.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    // The message goes to the root with these masks because the window manager is the client that
    // selects them there.
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
    XFlush(dpy);
  }
  bool failed = gdk_x11_display_error_trap_pop(gd) != 0;
  return exists && !failed;
}

std::int32_t X11DesktopSession::own_pid() const {
  return static_cast<std::int32_t>(::getpid());
}

}  // namespace kv::platform::x11
