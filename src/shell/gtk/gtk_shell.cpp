#include "shell/gtk/gtk_shell.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status  // Xlib's macro would rename kv::Status

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "config/page_serving.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/gtk_menus.h"
#include "shell/page_channel.h"

namespace kv::shell::gtk {

namespace {

constexpr const char* kPageScheme = "korvendal";
constexpr const char* kIpcScheme = "ipc";
constexpr std::string_view kLocalOrigin = "korvendal://localhost";
constexpr std::chrono::seconds kQueryTimeout{2};
constexpr std::chrono::seconds kBuildTimeout{20};

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string home_dir() {
  return env_or("HOME", g_get_home_dir());
}

}  // namespace

struct CairoSurfaceDestroy {
  void operator()(cairo_surface_t* s) const {
    if (s) cairo_surface_destroy(s);
  }
};

struct WindowData {
  std::string label;
  WindowKind kind = WindowKind::Normal;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;
  GtkWidget* menu_box = nullptr;  // windows with the application menu bar: the bar above the page
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* menu_keys = nullptr;  // held by the window
  Size page_size;                      // what the page asked for, below the menu bar
  std::optional<Size> page_min_size;
  std::optional<Backdrop> backdrop;
  std::unique_ptr<cairo_surface_t, CairoSurfaceDestroy> backdrop_surface;
  GtkWidget* backdrop_area = nullptr;  // overlays only: paints the backdrop below the page
  // While above 0, the page's first picture over the backdrop is not on screen
  // yet and the window paints its dim; bright backdrop pixels (frame pixels)
  // tell whether the page has drawn there.
  double first_dim = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> dim_probes;
  bool ignore_cursor = false;
  bool crosshair = false;
  std::function<void(const DragRelease&)> on_drag_released;
  std::optional<std::pair<double, double>> drag_anchor;
  std::function<void()> on_page_lost;
  // Whether the page's scripts have run since its last (re)load, and what waits for that.
  bool page_loaded = false;
  std::vector<std::function<void()>> when_loaded;
  // Overlays are not unmapped when hidden but parked off the screen: the page
  // view keeps its rendering surfaces, so showing it again is quick.
  bool parked = false;
  Point home;
  std::vector<std::pair<std::string, std::int64_t>> listeners;  // (event, id)

  bool listens(std::string_view event) const {
    return std::any_of(listeners.begin(), listeners.end(), [&](const auto& l) { return l.first == event; });
  }
};

namespace {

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
  if (w->first_dim <= 0 || !w->backdrop || !w->backdrop->pixels) return FALSE;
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

// Keys lately handed to a page: WebKit's copies of those it did not take
// come back a few keys later at most.
struct KeysToPage {
  std::array<std::uint64_t, 16> recent{};
  std::size_t next = 0;
  bool take(std::uint64_t key) {
    auto it = std::ranges::find(recent, key);
    if (it == recent.end()) return false;
    *it = 0;
    return true;
  }
  void add(std::uint64_t key) { recent[next++ % recent.size()] = key; }
};

// Windows with the menu bar: the page gets every key first. WebKit answers a
// key asynchronously and hands one the page did not take (did not prevent)
// back to the window a second time; only then may a menu key act on it.
gboolean page_first_key_press(GtkWidget* widget, GdkEventKey* e, gpointer p) {
  auto* view = static_cast<GtkWidget*>(p);
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_get_focus(window) != view) return FALSE;  // the menu bar has the keys: GTK's own order
  // X11 reports the Super key as a modifier of its own, while the page knows it
  // only as its meta key.
  if (e->state & GDK_SUPER_MASK) e->state = static_cast<GdkModifierType>(e->state | GDK_META_MASK);
  // A key the page did not take comes back as a copy of the same event, and
  // WebKit then lets the next key it is given pass by the page. When that copy
  // never arrives (a key still on its way as a capture grabs the keyboard), the
  // next key would miss the page: a new key that comes straight back is given
  // to the view once more.
  auto* sent = static_cast<KeysToPage*>(g_object_get_data(G_OBJECT(view), "kv-keys-to-page"));
  if (!sent) {
    sent = new KeysToPage;
    g_object_set_data_full(
        G_OBJECT(view), "kv-keys-to-page", sent, +[](gpointer k) { delete static_cast<KeysToPage*>(k); });
  }
  const std::uint64_t key = (std::uint64_t{e->time} << 16) | e->hardware_keycode;
  const bool second_pass = sent->take(key);
  if (gtk_window_propagate_key_event(window, e) || (!second_pass && gtk_window_propagate_key_event(window, e))) {
    sent->add(key);
    return TRUE;  // first pass: the page has it
  }
  if (!gtk_window_activate_key(window, e)) gtk_bindings_activate_event(G_OBJECT(window), e);
  // Never back to the default handler: it would hand the key to the page again.
  return TRUE;
}

gboolean overlay_key_press(GtkWidget*, GdkEventKey* e, gpointer p) {
  if (e->keyval == GDK_KEY_Escape) static_cast<WindowData*>(p)->drag_anchor.reset();
  return FALSE;
}

}  // namespace

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  config::AppContext ctx;
  std::thread::id main_thread;
  GObjectPtr<WebKitWebContext> web_context;
  TaskRuntime tasks;
  StateMap state;
  GtkShell* owner = nullptr;
  std::shared_ptr<GtkMenus> menus;

  // Main thread only.
  std::map<std::string, std::unique_ptr<WindowData>, std::less<>> windows;
  std::unordered_map<WebKitWebView*, WindowData*> by_view;
  bool quitting = false;
  int exit_code = 0;
  std::atomic<ActivationPolicy> policy{ActivationPolicy::Accessory};
  bool loop_running = false;

  // Readable from any thread.
  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;

  std::mutex handlers_mutex;
  InvokeHandler invoke_handler;
  RunEventHandler run_handler;
  WindowEventHandler window_handler;
  std::mutex native_listeners_mutex;
  std::multimap<std::string, std::function<void(const nlohmann::json&)>, std::less<>> native_listeners;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  void post(std::function<void()> fn) {
    if (on_main()) {
      fn();
      return;
    }
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          try {
            (*static_cast<std::function<void()>*>(data))();
          } catch (const std::exception& e) {
            std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
          }
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Runs `fn` on the main thread and waits for its answer; `fallback` when it
  // does not come in time.
  template <typename T>
  T query(std::function<T()> fn, T fallback, std::chrono::seconds timeout = kQueryTimeout) {
    if (on_main()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    if (future.wait_for(timeout) != std::future_status::ready) return fallback;
    return future.get();
  }

  WindowData* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void eval_in(WindowData& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void dispatch_to(WindowData& w, std::string_view event, const nlohmann::json& payload) {
    if (!w.listens(event)) return;
    eval_in(w, event_dispatch_script(event, payload));
  }

  void emit_main(std::string_view event, const nlohmann::json& payload) {
    for (auto& [label, w] : windows) dispatch_to(*w, event, payload);
    std::vector<std::function<void(const nlohmann::json&)>> natives;
    {
      std::lock_guard lock(native_listeners_mutex);
      auto [a, b] = native_listeners.equal_range(event);
      for (auto it = a; it != b; ++it) natives.push_back(it->second);
    }
    for (auto& fn : natives) fn(payload);
  }

  void raise_run_event(RunEvent& ev) {
    RunEventHandler handler;
    {
      std::lock_guard lock(handlers_mutex);
      handler = run_handler;
    }
    if (handler) handler(*owner, ev);
  }

  void request_exit(std::optional<int> code) {
    if (quitting) return;
    RunEvent ev;
    ev.kind = RunEvent::Kind::ExitRequested;
    ev.exit_code = code;
    raise_run_event(ev);
    if (ev.exit_prevented) return;
    quitting = true;
    exit_code = code.value_or(0);
    if (loop_running) gtk_main_quit();
  }

  // A close request: the page decides when it listens for one.
  void request_close(WindowData& w) {
    if (w.listens(kCloseRequestedEvent)) {
      dispatch_to(w, kCloseRequestedEvent, nullptr);
      return;
    }
    gtk_widget_destroy(w.window);
  }

  void on_window_destroyed(WindowData* w) {
    std::string label = w->label;
    by_view.erase(w->view);
    windows.erase(label);
    {
      std::lock_guard lock(labels_mutex);
      labels.erase(label);
    }
    WindowEventHandler handler;
    {
      std::lock_guard lock(handlers_mutex);
      handler = window_handler;
    }
    if (handler) handler(*owner, WindowEvent{WindowEvent::Kind::Destroyed, label});
    if (windows.empty() && !quitting && loop_running) request_exit(std::nullopt);
  }

  Result<std::shared_ptr<Window>> build_main(const WindowOptions& o);
  void put_menu_bar(WindowData& w);
  void serve_page_request(WebKitURISchemeRequest* request);
  void serve_ipc_request(WebKitURISchemeRequest* request);
  void run_shell_command(WindowData& w, const Invocation& inv, Responder responder);
  void apply_input_shape(WindowData& w);

  static constexpr int kParkedAt = -30000;
  void park(WindowData& w) {
    w.parked = true;
    gtk_window_move(GTK_WINDOW(w.window), kParkedAt, kParkedAt);
  }
  void unpark(WindowData& w) {
    w.parked = false;
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(w.home.x), static_cast<int>(w.home.y));
  }
};

namespace {

// A window by label; every operation hops to the main thread.
class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(std::weak_ptr<GtkShell::Impl> impl, std::string label)
      : impl_(std::move(impl)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void show() override {
    with([](GtkShell::Impl& i, WindowData& w) {
      if (w.parked) i.unpark(w);
      gtk_widget_show(w.window);
    });
  }
  void hide() override {
    with([](GtkShell::Impl& i, WindowData& w) {
      if (w.kind == WindowKind::Overlay && gtk_widget_get_visible(w.window))
        i.park(w);
      else
        gtk_widget_hide(w.window);
    });
  }
  void unminimize() override {
    with([](GtkShell::Impl&, WindowData& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  void set_focus() override {
    with([](GtkShell::Impl&, WindowData& w) {
      GdkWindow* gw = gtk_widget_get_window(w.window);
      if (w.kind == WindowKind::Overlay) {
        // The window manager does not manage overlays: take the focus directly.
        if (gw && gdk_window_is_visible(gw)) {
          GdkDisplay* d = gdk_window_get_display(gw);
          gdk_x11_display_error_trap_push(d);
          XSetInputFocus(gdk_x11_display_get_xdisplay(d), gdk_x11_window_get_xid(gw), RevertToParent, CurrentTime);
          gdk_x11_display_error_trap_pop_ignored(d);
        }
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
        return;
      }
      guint32 time = gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(GTK_WINDOW(w.window), time);
      if (gw) gdk_window_focus(gw, time);
    });
  }
  void close() override {
    // The same road as the window manager's close button: a delete event.
    with([](GtkShell::Impl&, WindowData& w) { gtk_window_close(GTK_WINDOW(w.window)); });
  }
  void destroy() override {
    with([](GtkShell::Impl&, WindowData& w) { gtk_widget_destroy(w.window); });
  }
  void set_title(std::string title) override {
    with([title = std::move(title)](GtkShell::Impl&, WindowData& w) {
      gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
    });
  }
  void set_size(Size s) override {
    with([s](GtkShell::Impl&, WindowData& w) {
      gtk_window_resize(GTK_WINDOW(w.window), std::max(1, static_cast<int>(s.width)),
                        std::max(1, static_cast<int>(s.height)));
    });
  }
  void set_position(Point p) override {
    with([p](GtkShell::Impl&, WindowData& w) {
      w.home = p;
      if (!w.parked) gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(p.x), static_cast<int>(p.y));
    });
  }
  void set_ignore_cursor_events(bool ignore) override {
    with([ignore](GtkShell::Impl& i, WindowData& w) {
      w.ignore_cursor = ignore;
      if (ignore) {
        w.drag_anchor.reset();
        w.first_dim = 0;
      }
      i.apply_input_shape(w);
    });
  }
  void eval(std::string script) override {
    with([script = std::move(script)](GtkShell::Impl& i, WindowData& w) { i.eval_in(w, script); });
  }
  void eval_then(std::string script, std::function<void(bool)> answer) override {
    auto impl = impl_.lock();
    if (!impl) return;
    impl->post([weak = impl_, label = label_, script = std::move(script), answer = std::move(answer)]() mutable {
      auto i = weak.lock();
      WindowData* w = i ? i->find(label) : nullptr;
      if (!w) return answer(false);
      auto* boxed = new std::function<void(bool)>(std::move(answer));
      webkit_web_view_evaluate_javascript(
          w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer p) {
            std::unique_ptr<std::function<void(bool)>> answer(static_cast<std::function<void(bool)>*>(p));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            const bool yes = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            (*answer)(yes);
          },
          boxed);
    });
  }
  void when_page_loaded(std::function<void()> fn) override {
    with([fn = std::move(fn)](GtkShell::Impl&, WindowData& w) {
      if (w.page_loaded)
        fn();
      else
        w.when_loaded.push_back(fn);
    });
  }
  bool is_visible() override {
    return ask([](WindowData& w) { return gtk_widget_get_visible(w.window) && !w.parked; });
  }
  void order_back() override {
    with([](GtkShell::Impl&, WindowData& w) {
      GtkWindow* gw = GTK_WINDOW(w.window);
      gboolean focus_on_map = gtk_window_get_focus_on_map(gw);
      gtk_window_set_focus_on_map(gw, FALSE);
      gtk_widget_show(w.window);
      gtk_window_set_focus_on_map(gw, focus_on_map);
      if (GdkWindow* g = gtk_widget_get_window(w.window)) gdk_window_lower(g);
    });
  }
  void raise() override {
    with([](GtkShell::Impl&, WindowData& w) {
      if (GdkWindow* g = gtk_widget_get_window(w.window)) gdk_window_raise(g);
    });
  }
  void set_alpha(double alpha) override {
    with([alpha](GtkShell::Impl& i, WindowData& w) {
      if (gdk_screen_is_composited(gtk_widget_get_screen(w.window))) {
        gtk_widget_set_opacity(w.window, alpha);
      } else if (alpha <= 0) {
        // Without a compositor, invisible means off the screen.
        if (w.kind == WindowKind::Overlay)
          i.park(w);
        else
          gtk_widget_hide(w.window);
      }
    });
  }
  void set_backdrop(std::optional<Backdrop> backdrop) override {
    with([backdrop = std::move(backdrop)](GtkShell::Impl&, WindowData& w) {
      w.backdrop_surface.reset();
      w.backdrop = backdrop;
      if (w.backdrop && w.backdrop->pixels &&
          w.backdrop->pixels->size() >= std::size_t{w.backdrop->stride} * w.backdrop->height) {
        // The pixels are shared, not copied: cairo's RGB24 is the X11 layout.
        w.backdrop_surface.reset(cairo_image_surface_create_for_data(
            const_cast<unsigned char*>(w.backdrop->pixels->data()), CAIRO_FORMAT_RGB24,
            static_cast<int>(w.backdrop->width), static_cast<int>(w.backdrop->height),
            static_cast<int>(w.backdrop->stride)));
        w.dim_probes = pick_dim_probes(*w.backdrop);
        w.first_dim = w.dim_probes.empty() ? 0 : std::clamp(w.backdrop->first_dim, 0.0, 1.0);
      } else {
        w.first_dim = 0;
      }
      if (w.backdrop_area) gtk_widget_queue_draw(w.backdrop_area);
    });
  }
  void set_crosshair_cursor(bool on) override {
    with([on](GtkShell::Impl&, WindowData& w) {
      w.crosshair = on;
      GdkWindow* g = gtk_widget_get_window(w.window);
      if (!g) return;
      GObjectPtr<GdkCursor> cursor(on ? gdk_cursor_new_for_display(gdk_window_get_display(g), GDK_CROSSHAIR) : nullptr);
      gdk_window_set_cursor(g, cursor.get());
    });
  }
  std::uint32_t native_id() override {
    auto impl = impl_.lock();
    if (!impl) return 0;
    return impl->query<std::uint32_t>(
        [weak = impl_, label = label_]() -> std::uint32_t {
          auto i = weak.lock();
          WindowData* w = i ? i->find(label) : nullptr;
          GdkWindow* g = w ? gtk_widget_get_window(w->window) : nullptr;
          return g ? static_cast<std::uint32_t>(gdk_x11_window_get_xid(g)) : 0u;
        },
        0u);
  }
  bool is_focused() override {
    return ask([](WindowData& w) { return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window))); });
  }

 private:
  template <typename F>
  void with(F fn) {
    auto impl = impl_.lock();
    if (!impl) return;
    impl->post([weak = impl_, label = label_, fn = std::move(fn)] {
      auto i = weak.lock();
      if (!i) return;
      if (WindowData* w = i->find(label)) fn(*i, *w);
    });
  }
  bool ask(std::function<bool(WindowData&)> fn) {
    auto impl = impl_.lock();
    if (!impl) return false;
    return impl->query<bool>(
        [weak = impl_, label = label_, fn = std::move(fn)] {
          auto i = weak.lock();
          if (!i) return false;
          WindowData* w = i->find(label);
          return w ? fn(*w) : false;
        },
        false);
  }

  std::weak_ptr<GtkShell::Impl> impl_;
  std::string label_;
};

// Keeps a scheme request alive until its answer; the reference is always
// dropped on the main thread.
struct RequestRef {
  WebKitURISchemeRequest* request;
  std::weak_ptr<GtkShell::Impl> impl;
  RequestRef(WebKitURISchemeRequest* r, std::weak_ptr<GtkShell::Impl> i)
      : request(static_cast<WebKitURISchemeRequest*>(g_object_ref(r))), impl(std::move(i)) {}
  ~RequestRef() {
    auto i = impl.lock();
    if (i && !i->on_main()) {
      WebKitURISchemeRequest* r = request;
      i->post([r] { g_object_unref(r); });
    } else {
      g_object_unref(request);
    }
  }
};

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, GBytes* bytes,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers given here replace the response's own, so the type goes in too.
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

GBytes* bytes_of_string(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

GBytes* bytes_of_vector(std::vector<unsigned char> data) {
  auto* owned = new std::vector<unsigned char>(std::move(data));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, owned);
}

std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kLocalOrigin)},
          {"Access-Control-Allow-Headers", "*"},
          {"Access-Control-Allow-Methods", "POST"},
          {"Cache-Control", "no-store"}};
}

void send_reply(WebKitURISchemeRequest* request, Reply reply) {
  switch (reply.kind) {
    case Reply::Kind::Json: {
      GBytesPtr b(bytes_of_string(std::move(reply.text)));
      finish(request, 200, "application/json", b.get(), cors_headers());
      break;
    }
    case Reply::Kind::Bytes: {
      GBytesPtr b(bytes_of_vector(std::move(reply.bytes)));
      finish(request, 200, "application/octet-stream", b.get(), cors_headers());
      break;
    }
    case Reply::Kind::Error: {
      GBytesPtr b(bytes_of_string(std::move(reply.text)));
      finish(request, 400, "text/plain; charset=utf-8", b.get(), cors_headers());
      break;
    }
  }
}

std::vector<unsigned char> read_body(WebKitURISchemeRequest* request) {
  std::vector<unsigned char> body;
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  std::size_t used = 0;
  body.resize(64 * 1024);
  while (true) {
    if (body.size() - used < 64 * 1024) body.resize(body.size() * 2);
    gssize n = g_input_stream_read(stream.get(), body.data() + used, body.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  body.resize(used);
  return body;
}

}  // namespace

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

void GtkShell::Impl::serve_page_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto r = config::serve_page(*ctx.pages, ctx.config.content_security_policy.value_or(""), path ? path : "/");
  std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-store"}};
  if (r.content_security_policy) headers.emplace_back("Content-Security-Policy", *r.content_security_policy);
  GBytesPtr b(bytes_of_string(std::move(r.body)));
  finish(request, 200, r.content_type, b.get(), headers);
}

void GtkShell::Impl::serve_ipc_request(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    GBytesPtr b(g_bytes_new(nullptr, 0));
    finish(request, 204, "text/plain", b.get(), cors_headers());
    return;
  }
  auto reply_now = [request](std::string error) { send_reply(request, {Reply::Kind::Error, std::move(error), {}}); };

  // The caller is the web view that made the request, never a label it names.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto it = by_view.find(view);
  if (it == by_view.end()) return reply_now("the calling window is unknown");
  WindowData& w = *it->second;
  const char* uri = webkit_web_view_get_uri(view);
  bool local_page = uri && std::string_view(uri).starts_with(std::string(kLocalOrigin) + "/");

  Invocation inv;
  const char* path = webkit_uri_scheme_request_get_path(request);
  inv.command = config::percent_decode(path && path[0] == '/' ? path + 1 : (path ? path : ""));
  inv.window_label = w.label;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
          std::string key(name);
          std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
          (*static_cast<std::map<std::string, std::string>*>(data))[key] = value;
        },
        &inv.headers);
  }
  inv.raw = inv.headers["content-type"].starts_with("application/octet-stream");
  inv.body = read_body(request);

  if (auto allowed = config::check_page_call(ctx.permissions, inv.command, w.label, local_page); !allowed)
    return reply_now(allowed.error());

  auto ref = std::make_shared<RequestRef>(request, weak_from_this());
  Responder responder([ref, weak = weak_from_this()](Reply reply) {
    auto impl = weak.lock();
    if (!impl) return;
    impl->post([ref, reply = std::move(reply)]() mutable { send_reply(ref->request, std::move(reply)); });
  });

  if (config::is_shell_command(inv.command)) return run_shell_command(w, inv, std::move(responder));
  InvokeHandler handler;
  {
    std::lock_guard lock(handlers_mutex);
    handler = invoke_handler;
  }
  if (!handler) return responder.reject(command_not_found(inv.command));
  try {
    handler(std::move(inv), std::move(responder));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "command failed: %s\n", e.what());
  }
}

void GtkShell::Impl::run_shell_command(WindowData& w, const Invocation& inv, Responder responder) {
  // Refused before anything copies or prints a value nested too deep.
  auto parsed = inv.parse_json_args();
  if (!parsed) return responder.reject("invalid args for " + inv.command + ": " + parsed.error());
  nlohmann::json args = parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
  std::string_view cmd = std::string_view(inv.command).substr(config::kShellCommandPrefix.size());
  auto text = [&](const char* key) {
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
  };

  if (cmd == "event|listen" || cmd == "event|unlisten") {
    std::string event = text("event");
    if (event.empty() || !args.contains("id") || !args["id"].is_number_integer())
      return responder.reject("invalid args for " + inv.command);
    std::int64_t id = args["id"].get<std::int64_t>();
    std::erase_if(w.listeners, [&](const auto& l) { return l.first == event && l.second == id; });
    if (cmd == "event|listen") w.listeners.emplace_back(event, id);
    return responder.resolve(nullptr);
  }
  if (cmd == "event|emit" || cmd == "event|emit_to") {
    std::string event = text("event");
    if (event.empty() || event.starts_with("shell://")) return responder.reject("invalid event name");
    nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
    responder.resolve(nullptr);
    if (cmd == "event|emit") {
      emit_main(event, payload);
    } else if (WindowData* target = find(text("target"))) {
      dispatch_to(*target, event, payload);
    }
    return;
  }
  if (cmd == "window|close") {
    responder.resolve(nullptr);
    std::string label = w.label;
    // After the reply, so the page sees its call settle before any close event.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<std::weak_ptr<Impl>, std::string>*>(data);
          if (auto impl = pair->first.lock())
            if (WindowData* win = impl->find(pair->second)) impl->request_close(*win);
          return G_SOURCE_REMOVE;
        },
        new std::pair<std::weak_ptr<Impl>, std::string>(weak_from_this(), label),
        [](gpointer data) { delete static_cast<std::pair<std::weak_ptr<Impl>, std::string>*>(data); });
    return;
  }
  if (cmd == "window|destroy") {
    responder.resolve(nullptr);
    gtk_widget_destroy(w.window);
    return;
  }
  if (cmd == "window|set_title") {
    gtk_window_set_title(GTK_WINDOW(w.window), text("title").c_str());
    return responder.resolve(nullptr);
  }
  GtkWindow* gw = GTK_WINDOW(w.window);
  if (cmd == "window|label") return responder.resolve(w.label);
  if (cmd == "window|title")
    return responder.resolve(std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : ""));
  if (cmd == "window|is_visible") return responder.resolve(static_cast<bool>(gtk_widget_get_visible(w.window)));
  if (cmd == "window|is_focused") return responder.resolve(static_cast<bool>(gtk_window_is_active(gw)));
  if (cmd == "window|is_decorated") return responder.resolve(static_cast<bool>(gtk_window_get_decorated(gw)));
  if (cmd == "window|is_resizable") return responder.resolve(static_cast<bool>(gtk_window_get_resizable(gw)));
  if (cmd == "window|is_minimized") {
    GdkWindow* g = gtk_widget_get_window(w.window);
    return responder.resolve(g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  }
  if (cmd == "window|inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    return responder.resolve({{"width", width}, {"height", height}});
  }
  if (cmd == "window|scale_factor") return responder.resolve(gtk_widget_get_scale_factor(w.window));
  if (cmd == "app|name") return responder.resolve(ctx.package_info.name);
  if (cmd == "app|version") return responder.resolve(ctx.package_info.version.to_string());
  if (cmd == "app|identifier") return responder.resolve(ctx.config.identifier);
  responder.reject("unknown shell command " + inv.command);
}

Result<std::shared_ptr<Window>> GtkShell::Impl::build_main(const WindowOptions& o) {
  if (o.label.empty()) return fail("a window needs a label");
  if (find(o.label)) return fail("a window labelled " + o.label + " already exists");

  const bool overlay = o.kind == WindowKind::Overlay;
  // Overlays are override-redirect: placed exactly, above everything, and no
  // window-manager round trips on the way to the first paint.
  GtkWidget* win = gtk_window_new(overlay ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, o.title.c_str());
  gtk_window_set_default_size(gw, std::max(1, static_cast<int>(o.inner_size.width)),
                              std::max(1, static_cast<int>(o.inner_size.height)));
  if (o.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(o.min_size->width);
    geometry.min_height = static_cast<int>(o.min_size->height);
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (o.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (o.position) gtk_window_move(gw, static_cast<int>(o.position->x), static_cast<int>(o.position->y));
  gtk_window_set_resizable(gw, o.resizable);
  if (!o.minimizable || !o.maximizable) {
    // Named one by one: some window managers read no "all but" form.
    unsigned functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE | (o.resizable ? GDK_FUNC_RESIZE : 0) |
                         (o.minimizable ? GDK_FUNC_MINIMIZE : 0) | (o.maximizable ? GDK_FUNC_MAXIMIZE : 0);
    g_signal_connect_after(win, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer f) {
                             gdk_window_set_functions(gtk_widget_get_window(w), GdkWMFunction(GPOINTER_TO_UINT(f)));
                           }),
                           GUINT_TO_POINTER(functions));
  }
  gtk_window_set_decorated(gw, o.decorations);
  gtk_window_set_keep_above(gw, o.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, o.skip_taskbar);
  gtk_window_set_focus_on_map(gw, o.focused);
  // An overlay's page is transparent over the backdrop painted in the same
  // window, so the window itself stays opaque: an alpha visual would only let
  // the page's transparency reach the screen, which without a compositor
  // shows as black.
  if (o.transparent && !overlay) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  auto add_script = [&](const std::string& source, bool top_only) {
    WebKitUserScript* s = webkit_user_script_new(
        source.c_str(), top_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), s);
    webkit_user_script_unref(s);
  };
  add_script(window_label_script(o.label), true);
  if (ctx.config.global_page_api && ctx.injected_scripts)
    for (const auto& s : *ctx.injected_scripts) add_script(s, true);
  for (const auto& s : o.start_scripts) add_script(s.source, s.top_frame_only);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                            "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (o.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  auto data = std::make_unique<WindowData>();
  data->label = o.label;
  data->kind = o.kind;
  if (o.position) data->home = *o.position;
  data->window = win;
  data->view = view;
  WindowData* w = data.get();
  if (overlay) {
    GtkWidget* stack = gtk_overlay_new();
    GtkWidget* area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(draw_backdrop), w);
    gtk_container_add(GTK_CONTAINER(stack), area);
    gtk_overlay_add_overlay(GTK_OVERLAY(stack), GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(win), stack);
    gtk_widget_show(area);
    gtk_widget_show(stack);
    w->backdrop_area = area;
    g_signal_connect_after(win, "draw", G_CALLBACK(paint_first_dim), w);
    w->on_drag_released = o.on_drag_released;
    w->on_page_lost = o.on_page_lost;
    // Connected before the view's own handlers, which stop the emission.
    g_signal_connect(view, "button-press-event", G_CALLBACK(overlay_button_press), w);
    g_signal_connect(view, "button-release-event", G_CALLBACK(overlay_button_release), w);
    g_signal_connect(view, "key-press-event", G_CALLBACK(overlay_key_press), w);
  } else if (shows_app_menu(o.label)) {
    w->menu_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    w->menu_keys = gtk_accel_group_new();
    gtk_window_add_accel_group(gw, w->menu_keys);
    g_object_unref(w->menu_keys);
    gtk_box_pack_end(GTK_BOX(w->menu_box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(win), w->menu_box);
    gtk_widget_show(w->menu_box);
    g_signal_connect(win, "key-press-event", G_CALLBACK(page_first_key_press), view);
    w->page_size = o.inner_size;
    w->page_min_size = o.min_size;
    put_menu_bar(*w);
  } else {
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  }
  windows.emplace(o.label, std::move(data));
  by_view[view] = w;
  {
    std::lock_guard lock(labels_mutex);
    labels.insert(o.label);
  }

  // Pages stay within the program: no navigation elsewhere, no new windows,
  // no browser context menu.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                       WebKitURIRequest* req = webkit_navigation_action_get_request(
                           webkit_navigation_policy_decision_get_navigation_action(nav));
                       const char* uri = webkit_uri_request_get_uri(req);
                       if (!uri || !std::string_view(uri).starts_with("korvendal://localhost/")) {
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                       }
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  auto* weak = new std::weak_ptr<Impl>(weak_from_this());
  auto free_weak = [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(p); };
  g_signal_connect_data(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer p) {
                          auto impl = static_cast<std::weak_ptr<Impl>*>(p)->lock();
                          auto it = impl ? impl->by_view.find(v) : decltype(impl->by_view)::iterator{};
                          if (!impl || it == impl->by_view.end()) return;
                          WindowData& wd = *it->second;
                          if (event == WEBKIT_LOAD_STARTED) wd.page_loaded = false;
                          if (event != WEBKIT_LOAD_FINISHED) return;
                          wd.page_loaded = true;
                          // What runs may destroy the window: keep nothing of it past here.
                          for (auto& fn : std::exchange(wd.when_loaded, {})) fn();
                        }),
                        new std::weak_ptr<Impl>(*weak), free_weak, GConnectFlags(0));
  g_signal_connect_data(view, "web-process-terminated",
                        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer p) {
                          std::fprintf(stderr, "web process ended (%d); reloading the page\n",
                                       static_cast<int>(reason));
                          auto impl = static_cast<std::weak_ptr<Impl>*>(p)->lock();
                          auto it = impl ? impl->by_view.find(v) : decltype(impl->by_view)::iterator{};
                          std::function<void()> lost;
                          if (impl && it != impl->by_view.end()) {
                            it->second->page_loaded = false;
                            lost = it->second->on_page_lost;
                          }
                          webkit_web_view_reload(v);
                          if (lost) lost();
                        }),
                        new std::weak_ptr<Impl>(*weak), free_weak, GConnectFlags(0));
  g_signal_connect_data(win, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer p) -> gboolean {
                          auto impl = static_cast<std::weak_ptr<Impl>*>(p)->lock();
                          if (!impl || impl->quitting) return FALSE;
                          for (auto& [label, wd] : impl->windows)
                            if (wd->window == widget) {
                              impl->request_close(*wd);
                              return TRUE;
                            }
                          return FALSE;
                        }),
                        new std::weak_ptr<Impl>(*weak), free_weak, GConnectFlags(0));
  g_signal_connect_data(
      win, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer p) {
        auto impl = static_cast<std::weak_ptr<Impl>*>(p)->lock();
        if (!impl) return;
        for (auto& [label, wd] : impl->windows)
          if (wd->window == widget) {
            if (wd->ignore_cursor) impl->apply_input_shape(*wd);
            if (wd->crosshair)
              if (GdkWindow* g = gtk_widget_get_window(widget)) {
                GObjectPtr<GdkCursor> c(gdk_cursor_new_for_display(gdk_window_get_display(g), GDK_CROSSHAIR));
                gdk_window_set_cursor(g, c.get());
              }
          }
      }),
      new std::weak_ptr<Impl>(*weak), free_weak, GConnectFlags(0));
  g_signal_connect_data(win, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer p) {
                          auto impl = static_cast<std::weak_ptr<Impl>*>(p)->lock();
                          if (!impl) return;
                          for (auto& [label, wd] : impl->windows)
                            if (wd->window == widget) {
                              impl->on_window_destroyed(wd.get());
                              return;
                            }
                        }),
                        weak, free_weak, GConnectFlags(0));

  std::string uri = std::string(kLocalOrigin) + "/" + (o.page.starts_with("/") ? o.page.substr(1) : o.page);
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (o.visible) gtk_widget_show(win);
  if (overlay) gtk_widget_realize(win);  // a window number before the first show
  return std::shared_ptr<Window>(std::make_shared<GtkWindowHandle>(weak_from_this(), o.label));
}

void GtkShell::Impl::put_menu_bar(WindowData& w) {
  if (!w.menu_box || !menus->has_bar()) return;
  const bool first = !w.menu_bar;
  if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
  w.menu_bar = menus->build_bar(GTK_WINDOW(w.window), w.menu_keys, w.view);
  gtk_box_pack_start(GTK_BOX(w.menu_box), w.menu_bar, FALSE, FALSE, 0);
  // The page keeps the size it asked for: the window grows by the bar.
  int bar_height = 0;
  gtk_widget_get_preferred_height(w.menu_bar, nullptr, &bar_height);
  GtkWindow* gw = GTK_WINDOW(w.window);
  if (first) {
    gtk_window_set_default_size(gw, std::max(1, static_cast<int>(w.page_size.width)),
                                std::max(1, static_cast<int>(w.page_size.height)) + bar_height);
  }
  if (w.page_min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(w.page_min_size->width);
    geometry.min_height = static_cast<int>(w.page_min_size->height) + bar_height;
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(config::AppContext context) {
  if (!context.pages) return fail("the shell needs a page table");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return fail("Korvendal needs an X11 session");

  auto impl = std::make_shared<Impl>();
  impl->ctx = std::move(context);
  impl->main_thread = std::this_thread::get_id();

  // Page storage persists under the user's data folder.
  std::string data_home = env_or("XDG_DATA_HOME", home_dir() + "/.local/share");
  std::string cache_home = env_or("XDG_CACHE_HOME", home_dir() + "/.cache");
  GObjectPtr<WebKitWebsiteDataManager> data(
      webkit_website_data_manager_new("base-data-directory", (data_home + "/korvendal").c_str(), "base-cache-directory",
                                      (cache_home + "/korvendal").c_str(), nullptr));
  impl->web_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_cache_model(impl->web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);

  auto* weak_pages = new std::weak_ptr<Impl>(impl);
  webkit_web_context_register_uri_scheme(
      impl->web_context.get(), kPageScheme,
      [](WebKitURISchemeRequest* request, gpointer p) {
        if (auto i = static_cast<std::weak_ptr<Impl>*>(p)->lock()) i->serve_page_request(request);
      },
      weak_pages, [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); });
  auto* weak_ipc = new std::weak_ptr<Impl>(impl);
  webkit_web_context_register_uri_scheme(
      impl->web_context.get(), kIpcScheme,
      [](WebKitURISchemeRequest* request, gpointer p) {
        if (auto i = static_cast<std::weak_ptr<Impl>*>(p)->lock()) i->serve_ipc_request(request);
      },
      weak_ipc, [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); });

  const auto& icon = impl->ctx.default_window_icon;
  if (icon.width && icon.height && icon.pixels.size() >= std::size_t{icon.width} * icon.height * 4) {
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                          static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
  }
  g_set_prgname(impl->ctx.package_info.package_name.c_str());
  g_set_application_name(impl->ctx.package_info.name.c_str());

  auto shell = std::unique_ptr<GtkShell>(new GtkShell(impl));
  impl->owner = shell.get();
  impl->menus = std::make_shared<GtkMenus>(*shell, impl->ctx.package_info.name, [weak = std::weak_ptr<Impl>(impl)] {
    std::vector<GtkWindow*> out;
    if (auto i = weak.lock())
      for (auto& [label, w] : i->windows)
        if (w->kind == WindowKind::Normal) out.push_back(GTK_WINDOW(w->window));
    return out;
  });
  return shell;
}

GtkShell::GtkShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  impl_->quitting = true;
  impl_->menus->detach();
  std::vector<GtkWidget*> left;
  for (auto& [label, w] : impl_->windows) left.push_back(w->window);
  for (GtkWidget* w : left) gtk_widget_destroy(w);
  impl_->tasks.shutdown();
  impl_->owner = nullptr;
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->invoke_handler = std::move(handler);
}

void GtkShell::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->run_handler = std::move(handler);
}

void GtkShell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->window_handler = std::move(handler);
}

int GtkShell::run(const std::function<Status(App&)>& setup) {
  auto quit_on_signal = [](gpointer p) -> gboolean {
    static_cast<Impl*>(p)->request_exit(0);
    return G_SOURCE_CONTINUE;
  };
  guint sources[] = {g_unix_signal_add(SIGTERM, quit_on_signal, impl_.get()),
                     g_unix_signal_add(SIGINT, quit_on_signal, impl_.get()),
                     g_unix_signal_add(SIGHUP, quit_on_signal, impl_.get())};
  if (setup) {
    if (auto ok = setup(*this); !ok) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
      std::fflush(stderr);
      std::_Exit(101);  // the status of every fatal start-up path
    }
  }
  if (!impl_->quitting) {
    impl_->loop_running = true;
    gtk_main();
    impl_->loop_running = false;
  }
  for (guint s : sources) g_source_remove(s);
  return impl_->exit_code;
}

Result<std::shared_ptr<Window>> GtkShell::build_window(const WindowOptions& options) {
  return impl_->query<Result<std::shared_ptr<Window>>>(
      [impl = impl_.get(), options] { return impl->build_main(options); }, fail("building the window timed out"),
      kBuildTimeout);
}

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
  std::lock_guard lock(impl_->labels_mutex);
  if (!impl_->labels.contains(label)) return nullptr;
  return std::make_shared<GtkWindowHandle>(impl_, std::string(label));
}

std::vector<std::string> GtkShell::window_labels() {
  std::lock_guard lock(impl_->labels_mutex);
  return {impl_->labels.begin(), impl_->labels.end()};
}

bool GtkShell::on_main_thread() const {
  return impl_->on_main();
}
void GtkShell::post(std::function<void()> fn) {
  impl_->post(std::move(fn));
}

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->post([weak = std::weak_ptr<Impl>(impl_), event = std::string(event), payload] {
    if (auto i = weak.lock()) i->emit_main(event, payload);
  });
}

void GtkShell::listen(std::string event, std::function<void(const nlohmann::json&)> handler) {
  std::lock_guard lock(impl_->native_listeners_mutex);
  impl_->native_listeners.emplace(std::move(event), std::move(handler));
}

void GtkShell::exit(int code) {
  impl_->post([weak = std::weak_ptr<Impl>(impl_), code] {
    if (auto i = weak.lock()) i->request_exit(code);
  });
}

void GtkShell::sync_display() {
  if (impl_->on_main()) gdk_display_sync(gdk_display_get_default());
}

void GtkShell::set_activation_policy(ActivationPolicy policy) {
  // No dock here: the program's windows show in the taskbar either way, so the
  // policy is kept as state for whoever asks.
  impl_->policy = policy;
}

ActivationPolicy GtkShell::activation_policy() const {
  return impl_->policy;
}

void GtkShell::run_editing_command(std::string_view command) {
  if (!impl_->on_main()) return;
  std::string cmd(command);
  for (auto& [label, w] : impl_->windows)
    if (gtk_window_is_active(GTK_WINDOW(w->window))) {
      webkit_web_view_execute_editing_command(w->view, cmd.c_str());
      return;
    }
}

Status GtkShell::set_app_menu(MenuBar bar) {
  return impl_->query<Status>(
      [impl = impl_.get(), bar = std::move(bar)]() mutable -> Status {
        impl->menus->set_bar(std::move(bar));
        for (auto& [label, w] : impl->windows) impl->put_menu_bar(*w);
        return {};
      },
      fail("installing the menu bar timed out"));
}

Status GtkShell::set_menu_item_text(std::string_view id, std::string text) {
  return impl_->query<Status>(
      [impl = impl_.get(), id = std::string(id), text = std::move(text)] { return impl->menus->set_text(id, text); },
      fail("setting the menu text timed out"));
}

void GtkShell::listen_menu_events(std::function<void(App&, const std::string&)> handler) {
  impl_->menus->listen(std::move(handler));
}

std::shared_ptr<GtkMenus> GtkShell::menus() {
  return impl_->menus;
}

const config::AppContext& GtkShell::context() const {
  return impl_->ctx;
}
TaskRuntime& GtkShell::tasks() {
  return impl_->tasks;
}
StateMap& GtkShell::state() {
  return impl_->state;
}

}  // namespace kv::shell::gtk
