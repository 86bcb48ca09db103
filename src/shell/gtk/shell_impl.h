#pragma once
// The shell's state behind GtkShell, shared by the files of shell/gtk: the
// windows' data, the main-thread hops and what the shell raises to the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/handed_call.h"
#include "platform/linux/glib_closures.h"
#include "shell/gtk/gtk_menus.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/page_bridge.h"
#include "shell/page_channel.h"

namespace kv::shell::gtk {

using namespace glib;

inline constexpr const char* kPageScheme = "korvendal";
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr std::string_view kLocalOrigin = "korvendal://localhost";
inline constexpr std::chrono::seconds kQueryTimeout{2};
inline constexpr std::chrono::seconds kBuildTimeout{20};

// Whether the view shows one of the pages served from the page table.
inline bool shows_local_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(std::string(kLocalOrigin) + "/");
}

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
  CairoSurfacePtr backdrop_surface;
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
  // A backdrop set while parked: painted once the window is back in its place,
  // not off the screen where nobody sees it.
  bool backdrop_unpainted = false;
  Point home;
  std::vector<std::pair<std::string, std::int64_t>> listeners;  // (event, id)

  bool listens(std::string_view event) const {
    return std::any_of(listeners.begin(), listeners.end(), [&](const auto& l) { return l.first == event; });
  }
};

// An overlay put away gives up the keyboard focus it holds: with no other
// window to take it back, keys would go to a window nobody sees, and each
// grab of the shortcut would make it repaint off the screen.
void let_go_of_focus(WindowData& w);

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
    post_later(std::move(fn));
  }

  static void run_reporting(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      glib::report_callback_failure("main-thread task failed");
    }
  }

  void post_later(std::function<void()> fn) {
    idle_once([fn = std::move(fn)] { run_reporting(fn); });
  }

  void post_later(std::chrono::milliseconds delay, std::function<void()> fn) {
    timeout_once(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count())),
                 [fn = std::move(fn)] { run_reporting(fn); });
  }

  // App::invoke for what outlives the shell's handle (the window handles):
  // the same hop, by way of this post.
  template <typename F, typename T = std::invoke_result_t<F&>>
  T invoke(F fn, std::type_identity_t<T> fallback, std::chrono::milliseconds limit = kQueryTimeout) {
    if (on_main()) return fn();
    return hand_and_wait<T>([this](std::function<void()> task) { post(std::move(task)); },
                            std::function<T()>(std::move(fn)), std::move(fallback), limit);
  }

  WindowData* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void eval_in(WindowData& w, const std::string& script) { run_in_page(w.view, script); }

  void dispatch_to(WindowData& w, std::string_view event, const nlohmann::json& payload) {
    if (!w.listens(event)) return;
    eval_in(w, event_dispatch_script(event, payload));
  }

  void emit_main(std::string_view event, const nlohmann::json& payload);
  void raise_run_event(RunEvent& ev);
  void request_exit(std::optional<int> code);
  // A close request: the page decides when it listens for one.
  void request_close(WindowData& w);
  void on_window_destroyed(WindowData* w);

  Result<std::shared_ptr<Window>> build_main(const WindowOptions& o);
  void put_menu_bar(WindowData& w);
  void serve_page_request(WebKitURISchemeRequest* request);
  void serve_ipc_request(WebKitURISchemeRequest* request);
  // One call of a page in window `w`, however it came: the permission check,
  // then the shell's own command or the program's handler.
  void handle_page_call(WindowData& w, Invocation inv, bool local_page, Responder responder);
  void run_shell_command(WindowData& w, const Invocation& inv, Responder responder);
  void apply_input_shape(WindowData& w);

  static constexpr int kParkedAt = -30000;
  void park(WindowData& w) {
    w.parked = true;
    gtk_window_move(GTK_WINDOW(w.window), kParkedAt, kParkedAt);
    let_go_of_focus(w);
  }
  void unpark(WindowData& w) {
    w.parked = false;
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(w.home.x), static_cast<int>(w.home.y));
    if (std::exchange(w.backdrop_unpainted, false) && w.backdrop_area) gtk_widget_queue_draw(w.backdrop_area);
  }
};

// window_handle.cpp: a window by label; every operation hops to the main thread.
std::shared_ptr<Window> make_window_handle(std::weak_ptr<GtkShell::Impl> impl, std::string label);

// overlay_surface.cpp: the backdrop below an overlay's page, its first dim and
// the drags it follows itself.
void attach_overlay_surface(WindowData& w, GtkWidget* win, WebKitWebView* view);
void set_overlay_backdrop(WindowData& w, std::optional<Backdrop> backdrop);
// Puts the backdrop and the first dim on the screen at once, where the server
// holds the backdrop's pixels already (see there).
void paint_backdrop_at_once(WindowData& w);

// page_scheme.cpp: the schemes that serve pages and page calls to `impl`'s views.
void register_page_schemes(const std::shared_ptr<GtkShell::Impl>& impl);

}  // namespace kv::shell::gtk
