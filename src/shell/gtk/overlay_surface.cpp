// An overlay's surface: the kept frame painted below its transparent page, the
// page's dim painted by the window until the page's own first picture shows,
// the left-button drags it follows itself, and the input shape that lets the
// cursor through.

#include <array>
#include <cmath>
#include <cstring>

#include "core/owned_ptr.h"
#include "shell/gtk/shell_impl.h"
// After the shell's headers: Xlib's Status macro would rename kv::Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace kv::shell::gtk {

namespace {

// An image over a shared segment: the pixels are the segment's, not the image's.
void destroy_segment_image(XImage* image) {
  image->data = nullptr;
  XDestroyImage(image);
}
using SegmentImagePtr = OwnedPtr<XImage, destroy_segment_image>;

// Paints an overlay's kept frame below its transparent page.
gboolean draw_backdrop(GtkWidget* widget, cairo_t* cr, gpointer p) {
  auto* w = static_cast<WindowData*>(p);
  if (!w->backdrop_surface) return FALSE;
  // The frame holds device pixels; drawing happens in the widget's points.
  const int scale = gtk_widget_get_scale_factor(widget);
  cairo_surface_set_device_scale(w->backdrop_surface.get(), scale, scale);
  cairo_set_source_surface(cr, w->backdrop_surface.get(), 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return FALSE;
}

// Backdrop pixels bright enough that dimming them shows clearly, below the
// page's hint, each in a row and a column of its own: the page's crosshair
// guides, one line each way, can then cover at most two of them.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pick_dim_probes(const Backdrop& b) {
  constexpr int kGrid = 16;
  constexpr std::size_t kWanted = 5;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> probes;
  std::array<bool, kGrid> column_used{}, row_used{};
  for (int shift = 0; shift < kGrid && probes.size() < kWanted; ++shift)
    for (int i = 0; i < kGrid && probes.size() < kWanted; ++i) {
      const int j = (i * 5 + shift) % kGrid;
      if (column_used[i] || row_used[j]) continue;
      auto x = static_cast<std::uint32_t>(b.width * (i + 0.5) / kGrid);
      auto y = static_cast<std::uint32_t>(b.height * (0.3 + 0.65 * (j + 0.5) / kGrid));
      const unsigned char* p = b.pixels->data() + std::size_t{y} * b.stride + std::size_t{x} * 4;
      if (std::max({p[0], p[1], p[2]}) < 96) continue;
      column_used[i] = row_used[j] = true;
      probes.emplace_back(x, y);
    }
  return probes;
}

// Runs after the whole overlay has been drawn. Until the page's own first
// picture shows in most of the probes, lays the page's dim over what was
// drawn, so the overlay looks dimmed from its first paint on.
gboolean paint_first_dim(GtkWidget* widget, cairo_t* cr, gpointer p) {
  auto* w = static_cast<WindowData*>(p);
  // Off the screen the page may still hold its picture of an earlier capture:
  // taken for its first over this frame, the frame would show bare once back.
  if (w->parked || w->first_dim <= 0 || !w->backdrop || !w->backdrop->pixels) return FALSE;
  cairo_surface_t* target = cairo_get_target(cr);
  cairo_surface_flush(target);
  double offset_x = 0, offset_y = 0, scale_x = 1, scale_y = 1;
  cairo_surface_get_device_offset(target, &offset_x, &offset_y);
  cairo_surface_get_device_scale(target, &scale_x, &scale_y);
  const double points = gtk_widget_get_scale_factor(widget);
  int page_votes = 0, own_votes = 0;
  for (auto [fx, fy] : w->dim_probes) {
    double x = (fx + 0.5) / points, y = (fy + 0.5) / points;
    if (!cairo_in_clip(cr, x, y)) continue;
    cairo_user_to_device(cr, &x, &y);
    cairo_rectangle_int_t at{static_cast<int>(x * scale_x + offset_x), static_cast<int>(y * scale_y + offset_y), 1, 1};
    cairo_surface_t* image = cairo_surface_map_to_image(target, &at);
    const cairo_format_t format = cairo_image_surface_get_format(image);
    std::uint32_t shown = 0;
    const bool readable = format == CAIRO_FORMAT_RGB24 || format == CAIRO_FORMAT_ARGB32;
    if (readable) std::memcpy(&shown, cairo_image_surface_get_data(image), 4);
    cairo_surface_unmap_image(target, image);
    if (!readable) {
      w->first_dim = 0;  // cannot tell: leave it to the page
      return FALSE;
    }
    const unsigned char* bgrx =
        w->backdrop->pixels->data() + std::size_t{fy} * w->backdrop->stride + std::size_t{fx} * 4;
    int to_bare = 0, to_dimmed = 0;
    for (int c = 0; c < 3; ++c) {
      const int value = static_cast<int>((shown >> (8 * c)) & 0xffu);  // blue, green, red
      to_bare += std::abs(value - bgrx[c]);
      to_dimmed += std::abs(value - static_cast<int>(std::lround(bgrx[c] * (1 - w->first_dim))));
    }
    (to_dimmed < to_bare ? page_votes : own_votes)++;
  }
  if (page_votes > own_votes) {
    w->first_dim = 0;  // the page's picture is there
    return FALSE;
  }
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, w->first_dim);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

// An overlay follows left-button drags itself: the page hears of the release
// only after it has drawn the frames before it.
gboolean overlay_button_press(GtkWidget*, GdkEventButton* e, gpointer p) {
  auto* w = static_cast<WindowData*>(p);
  if (e->type != GDK_BUTTON_PRESS) return FALSE;
  w->first_dim = 0;  // the page draws from here on  // double and triple clicks come in addition
  if (e->button == GDK_BUTTON_PRIMARY && !w->ignore_cursor)
    w->drag_anchor = std::make_pair(e->x, e->y);
  else
    w->drag_anchor.reset();
  return FALSE;
}

gboolean overlay_button_release(GtkWidget* widget, GdkEventButton* e, gpointer p) {
  auto* w = static_cast<WindowData*>(p);
  if (e->button != GDK_BUTTON_PRIMARY || !w->drag_anchor) return FALSE;
  DragRelease d{w->drag_anchor->first,
                w->drag_anchor->second,
                e->x,
                e->y,
                static_cast<double>(gtk_widget_get_allocated_width(widget)),
                static_cast<double>(gtk_widget_get_allocated_height(widget))};
  w->drag_anchor.reset();
  if (w->on_drag_released && !w->ignore_cursor) w->on_drag_released(d);
  return FALSE;
}

gboolean overlay_key_press(GtkWidget*, GdkEventKey* e, gpointer p) {
  if (e->keyval == GDK_KEY_Escape) static_cast<WindowData*>(p)->drag_anchor.reset();
  return FALSE;
}

}  // namespace

void attach_overlay_surface(WindowData& data, GtkWidget* win, WebKitWebView* view) {
  WindowData* w = &data;
  GtkWidget* stack = gtk_overlay_new();
  GtkWidget* area = gtk_drawing_area_new();
  connect_function<draw_backdrop>(area, "draw", w);
  gtk_container_add(GTK_CONTAINER(stack), area);
  gtk_overlay_add_overlay(GTK_OVERLAY(stack), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(win), stack);
  gtk_widget_show(area);
  gtk_widget_show(stack);
  w->backdrop_area = area;
  connect_function<paint_first_dim>(win, "draw", w, G_CONNECT_AFTER);
  // Connected before the view's own handlers, which stop the emission.
  connect_function<overlay_button_press>(view, "button-press-event", w);
  connect_function<overlay_button_release>(view, "button-release-event", w);
  connect_function<overlay_key_press>(view, "key-press-event", w);
}

void set_overlay_backdrop(WindowData& w, std::optional<Backdrop> backdrop) {
  w.backdrop_surface.reset();
  w.backdrop = backdrop;
  if (w.backdrop && w.backdrop->pixels &&
      w.backdrop->pixels->size() >= std::size_t{w.backdrop->stride} * w.backdrop->height) {
    // The pixels are shared, not copied: cairo's RGB24 is the X11 layout.
    w.backdrop_surface.reset(cairo_image_surface_create_for_data(
        const_cast<unsigned char*>(w.backdrop->pixels->data()), CAIRO_FORMAT_RGB24, static_cast<int>(w.backdrop->width),
        static_cast<int>(w.backdrop->height), static_cast<int>(w.backdrop->stride)));
    w.dim_probes = pick_dim_probes(*w.backdrop);
    w.first_dim = w.dim_probes.empty() ? 0 : std::clamp(w.backdrop->first_dim, 0.0, 1.0);
  } else {
    w.first_dim = 0;
  }
  if (w.parked)
    w.backdrop_unpainted = true;
  else if (w.backdrop_area)
    gtk_widget_queue_draw(w.backdrop_area);
}

// The window's own first paint goes through a buffer of its size that it
// makes the first time it paints, which at 4K costs a few hundred
// milliseconds of page faults. Where the server holds the backdrop's pixels in
// a shared segment, they are put on the window from there at once, with the
// page's dim over them: a page just shown draws that dim, whatever picture of
// it the window holds yet. The window's paint takes their place when done.
void paint_backdrop_at_once(WindowData& w) {
  if (!w.backdrop || !w.backdrop->pixels || gtk_widget_get_scale_factor(w.window) != 1) return;
  const auto segment = w.backdrop->pixels->shared_segment();
  GdkWindow* gw = gtk_widget_get_window(w.window);
  if (!segment || !gw || !GDK_IS_X11_WINDOW(gw)) return;
  const int width = static_cast<int>(w.backdrop->width), height = static_cast<int>(w.backdrop->height);
  if (gdk_window_get_width(gw) != width || gdk_window_get_height(gw) != height) return;
  GdkDisplay* display = gdk_window_get_display(gw);
  Display* x = gdk_x11_display_get_xdisplay(display);
  Visual* visual = gdk_x11_visual_get_xvisual(gdk_window_get_visual(gw));
  const int depth = gdk_visual_get_depth(gdk_window_get_visual(gw));
  XShmSegmentInfo info{};
  info.shmseg = *segment;
  info.shmaddr = reinterpret_cast<char*>(w.backdrop->pixels->data());
  info.readOnly = True;
  SegmentImagePtr image(XShmCreateImage(x, visual, static_cast<unsigned>(depth), ZPixmap, info.shmaddr, &info,
                                        static_cast<unsigned>(width), static_cast<unsigned>(height)));
  if (!image) return;
  const ::Window xid = gdk_x11_window_get_xid(gw);
  gdk_x11_display_error_trap_push(display);
  if (image->bytes_per_line == static_cast<int>(w.backdrop->stride) && image->bits_per_pixel == 32) {
    XShmPutImage(x, xid, DefaultGC(x, DefaultScreen(x)), image.get(), 0, 0, 0, 0, static_cast<unsigned>(width),
                 static_cast<unsigned>(height), False);
    if (const double dim = std::clamp(w.backdrop->first_dim, 0.0, 1.0); dim > 0) {
      // A solid fill: drawn within the server, with no image to upload.
      CairoSurfacePtr target(cairo_xlib_surface_create(x, xid, visual, width, height));
      CairoPtr cr(cairo_create(target.get()));
      cairo_set_source_rgba(cr.get(), 0, 0, 0, dim);
      cairo_paint(cr.get());
      cr.reset();
      cairo_surface_flush(target.get());
    }
  }
  image.reset();
  gdk_x11_display_error_trap_pop_ignored(display);
}

void let_go_of_focus(WindowData& w) {
  GdkWindow* gw = gtk_widget_get_window(w.window);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  GdkDisplay* display = gdk_window_get_display(gw);
  Display* x = gdk_x11_display_get_xdisplay(display);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  if (focus != gdk_x11_window_get_xid(gw)) return;
  // What a desktop with no window in front has: keys go where the pointer is.
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
  gdk_x11_display_error_trap_pop_ignored(display);
}

void GtkShell::Impl::apply_input_shape(WindowData& w) {
  GdkWindow* gw = gtk_widget_get_window(w.window);
  if (!gw) return;  // applied again when realized
  if (w.ignore_cursor) {
    CairoRegionPtr empty(cairo_region_create());
    gdk_window_input_shape_combine_region(gw, empty.get(), 0, 0);
  } else {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  }
}

}  // namespace kv::shell::gtk
