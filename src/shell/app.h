#pragma once
// The window shell as the program sees it: windows by label, main-thread
// posting, events to pages, managed state and the task runtime. No GTK here;
// the GTK implementation lives in shell/gtk, tests use fakes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/handed_call.h"
#include "core/pixel_store.h"
#include "core/result.h"
#include "shell/ipc.h"
#include "shell/menu.h"
#include "shell/state_map.h"
#include "shell/task_runtime.h"

namespace kv::config {
struct AppContext;
}

namespace kv::shell {

struct StartScript {
  std::string source;
  bool top_frame_only = false;
};

struct Size {
  double width = 0, height = 0;
};

struct Point {
  double x = 0, y = 0;
};

// A frozen picture painted below a window's transparent page: rows of
// 32-bit pixels, blue, green, red, unused (as X11 and cairo lay them out).
struct Backdrop {
  std::uint32_t width = 0, height = 0, stride = 0;
  std::shared_ptr<const PixelStore> pixels;
  // The black the page lays over all of the frame in its first picture (its
  // alpha, 0 for none): the window paints it itself until that picture is on
  // screen, which at full-screen sizes takes the page several frames.
  double first_dim = 0;
};

enum class WindowKind {
  Normal,
  // Borderless, above every other window, on all workspaces, never in the
  // taskbar, placed exactly where asked: the capture overlays.
  Overlay,
};

// A left-button drag on an overlay as the window system delivered it, in the
// window's points: where the button went down, where it came up, and the
// window's size then.
struct DragRelease {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double width = 0, height = 0;
};

struct WindowOptions {
  std::string label;
  WindowKind kind = WindowKind::Normal;
  std::string page = "index.html";  // path in the page table
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_size;
  std::optional<Point> position;
  bool center = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool transparent = false;
  bool visible = true;
  bool focused = true;
  bool skip_taskbar = false;
  // Off: the page is painted on the CPU, only where it changed, instead of
  // being composited with GL each frame, which without a GPU repaints the
  // whole view for any change. Most of the program's pages paint as fast
  // that way, and GL through Mesa keeps memory in a web process for as long
  // as it lives.
  bool hardware_acceleration = false;
  std::vector<StartScript> start_scripts;
  // Overlays: called on the main thread when a left-button drag ends, before
  // the page hears of it. A drag that another button or Escape interrupted is
  // not reported.
  std::function<void(const DragRelease&)> on_drag_released;
  // Called on the main thread when the page's web process has gone away; the
  // page is loaded again by itself, with none of its state.
  std::function<void()> on_page_lost;
};

// A window by label. Every operation is carried out on the main thread (at once
// when called there); requests ignore failures, and queries of a window that is
// gone, or that do not finish, answer false.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void close() = 0;  // a close request: the page may cancel it
  virtual void destroy() = 0;
  virtual void set_title(std::string title) = 0;
  virtual void set_size(Size inner) = 0;
  virtual void set_position(Point position) = 0;
  virtual void set_ignore_cursor_events(bool ignore) = 0;
  virtual void eval(std::string script) = 0;
  // Evaluates a script and tells `answer`, on the main thread, whether it came
  // to true; false too when it failed or the page went away first.
  virtual void eval_then(std::string script, std::function<void(bool)> answer) = 0;
  // Runs `fn` on the main thread once the page has loaded (at once when it
  // has); after a reload, once it has loaded again. Dropped with the window.
  virtual void when_page_loaded(std::function<void()> fn) = 0;
  virtual bool is_visible() = 0;
  virtual bool is_focused() = 0;

  // Shows without taking the focus, below the other windows.
  virtual void order_back() = 0;
  virtual void raise() = 0;
  // 0 hides the window's picture at once, 1 brings it back.
  virtual void set_alpha(double alpha) = 0;
  virtual void set_backdrop(std::optional<Backdrop> backdrop) = 0;
  virtual void set_crosshair_cursor(bool on) = 0;
  // The window system's number for the window; 0 while it has none.
  virtual std::uint32_t native_id() = 0;
};

struct RunEvent {
  enum class Kind { ExitRequested, Reopen };
  Kind kind = Kind::ExitRequested;
  std::optional<int> exit_code;      // ExitRequested: none when the last window closed
  bool has_visible_windows = false;  // Reopen
  bool exit_prevented = false;
  void prevent_exit() { exit_prevented = true; }
};

// Regular: the program's windows show in the taskbar like any application's;
// Accessory: a background tool with only its status-bar item.
enum class ActivationPolicy { Regular, Accessory };

struct WindowEvent {
  enum class Kind { Destroyed };
  Kind kind = Kind::Destroyed;
  std::string label;
};

class App {
 public:
  virtual ~App() = default;

  // Builds a window by label (on the main thread; waits for it from elsewhere).
  // Fails when the label is taken.
  virtual Result<std::shared_ptr<Window>> build_window(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;  // null when none
  virtual std::vector<std::string> window_labels() = 0;

  virtual bool on_main_thread() const = 0;
  // Runs `fn` on the main thread: at once when already there, otherwise posted.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread and waits for its answer: at once when
  // already there; from elsewhere by way of post, `fallback` when it has not
  // started within `limit` or `stop` is requested first (then it never runs).
  // Once it has started, its answer is waited for. What it throws is thrown here.
  template <typename F, typename T = std::invoke_result_t<F&>>
  T invoke(F fn, std::type_identity_t<T> fallback, std::chrono::milliseconds limit, std::stop_token stop = {}) {
    if (on_main_thread()) return fn();
    return hand_and_wait<T>([this](std::function<void()> task) { post(std::move(task)); },
                            std::function<T()>(std::move(fn)), std::move(fallback), limit, std::move(stop));
  }
  // Queues `fn` for the main thread from any thread, the main thread too: it
  // runs after the current work and after what was queued before it. A task
  // that throws is reported, not fatal.
  virtual void post_later(std::function<void()> fn) = 0;
  // The same, `delay` from now at the earliest.
  virtual void post_later(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

  // Sends an event to every page listening for it and every native listener.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void listen(std::string event, std::function<void(const nlohmann::json&)> handler) = 0;

  // Asks the loop to end with `code`; the run-event handler may refuse.
  virtual void exit(int code) = 0;

  // Waits until the window system has carried out every window request made
  // so far (before reading the screen, say); from another thread, by way of
  // the main thread.
  virtual void sync_display() = 0;

  virtual void set_activation_policy(ActivationPolicy policy) = 0;
  virtual ActivationPolicy activation_policy() const = 0;

  // Main thread only: runs a standard editing command ("Copy", "Undo", "Redo")
  // in the focused window's page; does nothing when none of ours has the focus.
  virtual void run_editing_command(std::string_view command) = 0;

  // The application menu bar, shown in the windows that carry one (see
  // shows_app_menu), those built later included.
  virtual Status set_app_menu(MenuBar bar) = 0;
  // Sets the text of every menu item with this id, in any menu, on the main
  // thread (waits for it from elsewhere). Fails when no item has the id.
  virtual Status set_menu_item_text(std::string_view id, std::string text) = 0;
  // Hears the clicks of every menu item, of every menu, on the main thread.
  virtual void listen_menu_events(std::function<void(App&, const std::string& id)> handler) = 0;

  virtual const config::AppContext& context() const = 0;
  virtual TaskRuntime& tasks() = 0;
  virtual StateMap& state() = 0;

  template <typename T>
  std::shared_ptr<T> state_of() {
    return state().get<T>();
  }
};

}  // namespace kv::shell
