#include "capture/overlay_windows.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "capture/activation.h"
#include "capture/capture_end.h"
#include "capture/capture_start.h"
#include "capture/capture_state.h"
#include "capture/finish_capture.h"
#include "editor/editor_windows.h"
#include "platform/desktop_session.h"
#include "platform/global_shortcuts.h"
#include "platform/screen_frame.h"
#include "platform/screen_grabber.h"
#include "state/app_state.h"

namespace kv::capture {

namespace {

bool takes_part_in_capture(std::string_view label) {
  return label == "settings" || label == "updater" || label.starts_with("editor-");
}

Bounds bounds_of(const platform::DisplayInfo& d) {
  return {d.x, d.y, d.width, d.height};
}

// Grabs one display into its kept frame, so the overlay shows exactly the
// pixels a selection will be cut from.
Result<platform::Frame> freeze_display(shell::App& app, const platform::DisplayInfo& d) {
  auto grabber = app.state_of<platform::ScreenGrabber>();
  if (!grabber) return fail("no screen grabber");
  CaptureState& s = capture_state();
  std::lock_guard lock(s.frames_mutex);
  platform::Frame& frame = s.frames[d.id];
  if (auto ok = grabber->grab(d.pixels, frame); !ok) {
    std::fprintf(stderr, "screen grab of display %u failed: %s\n", d.id, ok.error().c_str());
    return fail(ok.error());
  }
  return frame;
}

// The alpha of the overlay page's dim layer ("rgba(0, 0, 0, 0.42)"), which is
// all its first picture holds besides the hint fading in.
constexpr double kOverlayFirstDim = 0.42;

// How long the windows below ours get to repaint once ours are hidden.
constexpr std::chrono::milliseconds kRepaintPause{80};

// The second step of showing the overlays, once the screen shows what lies
// below the program's windows.
void lay_overlays(shell::App& app, const std::vector<platform::DisplayInfo>& displays, std::uint64_t serial);

void end_unless_live(shell::App& app, std::uint64_t serial, std::uint32_t display, std::uint32_t attempt,
                     const char* why);

// With the editor output on, the editor window is built while the overlays
// come up and the user drags, once the main loop is free: its web process
// takes longer to start than a quick drag, and the release then only hands it
// the image.
void build_editor_ahead_for(shell::App& app, std::uint64_t serial) {
  auto state = app.state_of<app::AppState>();
  if (!state || !state->copy_settings().open_editor) return;
  app.post_later([&app, serial] {
    CaptureState& s = capture_state();
    if (s.capture_active && s.capture_serial == serial) editor::build_editor_ahead(app);
  });
}

// The largest display's frame in bytes: what a whole-screen cut takes.
std::size_t largest_frame_bytes(CaptureState& s) {
  std::size_t largest = 0;
  std::lock_guard lock(s.overlay_mutex);
  for (const auto& [id, info] : s.overlay_map)
    largest = std::max(largest, std::size_t{info.frame.width} * info.frame.height * 4);
  return largest;
}

// The cut's memory is made once the capture shows, at a low priority while
// the user selects, not once the drag is over: after a rest gave it back, it
// costs more than the cut and the PNG together. A thread of its own takes the
// lower priority, as a user's process cannot raise it again: a pool worker
// would keep it for every task after.
void keep_cut_memory_ahead(shell::App& app, std::size_t bytes) {
  if (bytes == 0) return;
  app.tasks().spawn(
      [bytes] {
        std::thread([bytes] {
          (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
          platform::keep_spare_pixels(bytes);
        }).join();
      },
      "cut memory");
}

// Puts an overlay on the screen for the capture `serial` once its page has
// answered that it shows the capture, so that no input reaches a page that
// cannot act on it: asked at once when the page has loaded (the usual case,
// the windows being built ahead), otherwise when it has. Each wait (a page
// reloaded mid-capture waits again) has bounds of its own.
void go_live_when_loaded(shell::App& app, std::shared_ptr<shell::Window> w, std::uint32_t display, std::uint64_t serial,
                         bool is_key) {
  CaptureState& s = capture_state();
  std::uint32_t attempt = 0;
  {
    std::lock_guard lock(s.overlay_mutex);
    auto it = s.overlay_map.find(display);
    if (it == s.overlay_map.end()) return;
    attempt = ++it->second.attempt;
  }
  // A page that never loads would leave the capture showing nothing, with
  // Escape taken.
  app.post_later(s.page_load_bound,
                 [&app, serial, display, attempt] { end_unless_live(app, serial, display, attempt, "did not load"); });
  w->when_page_loaded([&app, w, serial, display, is_key, attempt] {
    CaptureState& s = capture_state();
    if (!s.capture_active || s.capture_serial != serial) return;
    // A page that has loaded but does not answer (its process hangs).
    app.post_later(s.page_answer_bound, [&app, serial, display, attempt] {
      end_unless_live(app, serial, display, attempt, "did not answer");
    });
    w->eval_then("window.__kvShow && window.__kvShow()", [&app, w, serial, display, is_key](bool live) {
      CaptureState& s = capture_state();
      if (!live || !s.capture_active || s.capture_serial != serial) return;
      {
        std::lock_guard lock(s.overlay_mutex);
        auto it = s.overlay_map.find(display);
        if (it == s.overlay_map.end()) return;
        it->second.live = true;
      }
      w->show();
      w->set_alpha(1.0);
      w->raise();
      w->set_crosshair_cursor(true);
      if (!is_key) return;
      w->set_focus();
      keep_cut_memory_ahead(app, largest_frame_bytes(s));
    });
  });
}

// Ends the capture `serial` the way Escape does unless the page of the
// overlay of `display` shows it by now, or waits for it again.
void end_unless_live(shell::App& app, std::uint64_t serial, std::uint32_t display, std::uint32_t attempt,
                     const char* why) {
  CaptureState& s = capture_state();
  if (!s.capture_active || s.capture_serial != serial) return;
  {
    std::lock_guard lock(s.overlay_mutex);
    auto it = s.overlay_map.find(display);
    if (it == s.overlay_map.end() || it->second.live || it->second.attempt != attempt) return;
  }
  std::fprintf(stderr, "an overlay's page %s in time; capture ended\n", why);
  end_capture(app);
}

// The page of an overlay went away, and is being loaded again with none of
// the capture's state. One that had not shown the capture yet is taken off
// the screen and shown again once reloaded; otherwise the capture ends rather
// than leave a frozen picture on the screen that no longer answers.
void page_lost(shell::App& app, std::uint32_t display) {
  CaptureState& s = capture_state();
  std::optional<OverlayInfo> info;
  {
    std::lock_guard lock(s.overlay_mutex);
    if (auto it = s.overlay_map.find(display); it != s.overlay_map.end()) info = it->second;
  }
  if (!s.capture_active || !info) return;
  auto w = app.get_window(overlay_label(display));
  if (!info->live && w) {
    w->hide();
    go_live_when_loaded(app, w, display, s.capture_serial, info->key);
    return;
  }
  std::fprintf(stderr, "the page of overlay %u went away; capture ended\n", display);
  end_capture(app);
}

}  // namespace

platform::Accelerator escape_shortcut() {
  return {0, platform::Key::Escape};
}

std::size_t choose_key_overlay(std::span<const Bounds> shown, std::optional<std::pair<double, double>> pointer) {
  if (!pointer) return 0;
  bool has_primary = false;
  for (const auto& b : shown) has_primary |= b.x == 0 && b.y == 0;
  if (!has_primary) return 0;
  auto [px, py] = *pointer;  // already top-left origin on X11
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const Bounds& b = shown[i];
    if (b.x <= px && px < b.x + b.width && b.y <= py && py < b.y + b.height) return i;
  }
  return 0;
}

void place_overlay(shell::Window& window, Bounds b) {
  window.set_size({b.width, b.height});
  window.set_position({b.x, b.y});
}

std::shared_ptr<shell::Window> build_overlay_window(shell::App& app, std::uint32_t display_id, Bounds b) {
  shell::WindowOptions o;
  o.label = overlay_label(display_id);
  o.kind = shell::WindowKind::Overlay;
  o.page = "overlay.html";
  o.title = "Korvendal";
  o.resizable = false;
  o.visible = false;
  o.transparent = true;
  o.decorations = false;
  o.always_on_top = true;
  o.focused = false;
  o.skip_taskbar = true;
  o.inner_size = {b.width, b.height};
  o.position = shell::Point{b.x, b.y};
  o.start_scripts.push_back({"window.__MONITOR_ID__ = " + std::to_string(display_id) + ";", true});
  o.on_drag_released = [&app, label = o.label](const shell::DragRelease& d) { cut_early(app, label, d); };
  o.on_page_lost = [&app, display_id] { page_lost(app, display_id); };
  auto built = app.build_window(o);
  if (!built) {
    std::fprintf(stderr, "overlay build failed: %s\n", built.error().c_str());
    return nullptr;
  }
  place_overlay(**built, b);
  return *built;
}

void arm_escape_shortcut(shell::App& app) {
  if (!capture_state().capture_active) return;
  auto shortcuts = app.state_of<platform::GlobalShortcuts>();
  if (shortcuts && !shortcuts->is_registered(escape_shortcut())) (void)shortcuts->register_shortcut(escape_shortcut());
}

void show_overlays(shell::App& app, const std::vector<platform::DisplayInfo>& displays) {
  CaptureState& s = capture_state();
  s.capture_active = true;
  s.capture_starting = false;
  // After this step, from the main loop.
  app.post_later([&app] { arm_escape_shortcut(app); });

  std::set<std::string> wanted;
  for (const auto& d : displays) wanted.insert(overlay_label(d.id));
  for (const auto& label : app.window_labels())
    if (is_overlay_label(label) && !wanted.contains(label))
      if (auto w = app.get_window(label)) w->destroy();

  auto session = app.state_of<platform::DesktopSession>();
  auto active = session ? session->active_window() : std::nullopt;
  const std::int32_t own = session ? session->own_pid() : 0;
  const bool was_active = active && active->pid == own && own != 0;
  // Only what is in front now counts: a window of an earlier capture may have
  // been minimised or closed since.
  s.previous_app_pid = active && !was_active ? active->pid : 0;
  s.previous_app_window = active && !was_active ? active->window : 0;
  s.app_was_active = was_active;

  std::optional<std::string> key_label;
  std::vector<std::string> hidden;
  for (const auto& label : app.window_labels()) {
    if (!takes_part_in_capture(label)) continue;
    auto w = app.get_window(label);
    if (!w || !w->is_visible()) continue;
    if (was_active && window_has_focus(app, *w)) {
      key_label = label;
    } else {
      w->hide();
      hidden.push_back(label);
    }
  }
  {
    std::lock_guard lock(s.key_window_mutex);
    s.key_window_label = key_label;
  }
  {
    std::lock_guard lock(s.hidden_mutex);
    s.hidden_windows = hidden;
  }
  // The screen is read on a connection of its own: the window system must have
  // taken our windows away first, and the windows below them need a moment to
  // repaint, which the main loop goes on serving meanwhile.
  app.sync_display();
  const std::uint64_t serial = ++s.capture_serial;
  if (hidden.empty()) return lay_overlays(app, displays, serial);
  app.post_later(kRepaintPause, [&app, displays, serial] {
    CaptureState& s = capture_state();
    if (s.capture_active && s.capture_serial == serial) lay_overlays(app, displays, serial);
  });
}

namespace {

void lay_overlays(shell::App& app, const std::vector<platform::DisplayInfo>& displays, std::uint64_t serial) {
  CaptureState& s = capture_state();
  auto session = app.state_of<platform::DesktopSession>();
  activate_app(app);

  struct Shown {
    std::uint32_t display;
    std::shared_ptr<shell::Window> window;
  };
  std::vector<Shown> shown;
  std::vector<Bounds> shown_bounds;
  {
    std::lock_guard lock(s.overlay_mutex);
    s.overlay_map.clear();
    {
      std::lock_guard early_lock(s.early_mutex);
      s.early_cut.reset();
    }
    for (const auto& d : displays) {
      Bounds b = bounds_of(d);
      auto w = app.get_window(overlay_label(d.id));
      if (!w) w = build_overlay_window(app, d.id, b);
      if (!w) continue;
      auto frame = freeze_display(app, d);
      // Off the screen until its page shows this capture: one painted ahead
      // at start-up may still be shown far off it, where placing it would
      // bring it into view with a page that cannot act yet.
      w->hide();
      place_overlay(*w, b);
      w->set_ignore_cursor_events(false);
      // Without a frame of this capture, no picture of an earlier one may show.
      if (frame)
        w->set_backdrop(shell::Backdrop{frame->width, frame->height, frame->stride, frame->pixels, kOverlayFirstDim});
      else
        w->set_backdrop(std::nullopt);
      OverlayInfo info{b.x,
                       b.y,
                       b.width,
                       b.height,
                       w->native_id(),
                       frame.value_or(platform::Frame{}),
                       d.scale,
                       frame ? std::string{} : frame.error()};
      s.overlay_map[d.id] = std::move(info);
      shown.push_back({d.id, w});
      shown_bounds.push_back(b);
    }
  }

  if (shown.empty()) {
    s.capture_active = false;
    post_capture_failed(app, "could not open the selection overlay");
    return;
  }

  std::optional<std::pair<double, double>> pointer;
  if (session)
    if (auto p = session->pointer()) pointer = std::make_pair(p->x, p->y);
  const std::size_t key = choose_key_overlay(shown_bounds, pointer);
  {
    std::lock_guard lock(s.overlay_mutex);
    s.overlay_map[shown[key].display].key = true;
  }
  for (std::size_t i = 0; i < shown.size(); ++i)
    go_live_when_loaded(app, shown[i].window, shown[i].display, serial, i == key);
  build_editor_ahead_for(app, serial);
}

}  // namespace

namespace {

// Builds the missing overlays hidden: their pages load and make their first
// drawings unseen, but never paint to the screen. A page that has painted
// keeps every surface it painted with (about 150-250 MB at 4K) until it goes,
// whether or not it is still mapped, so the warm-up stops short of that; the
// window's own first dim covers the page's first frame at the next show.
void build_overlays_ahead(shell::App& app, const std::vector<platform::DisplayInfo>& displays) {
  for (const auto& d : displays)
    if (!app.get_window(overlay_label(d.id))) build_overlay_window(app, d.id, bounds_of(d));
}

Result<std::vector<platform::DisplayInfo>> current_displays(shell::App& app) {
  auto displays = app.state_of<platform::Displays>();
  return displays ? displays->list_displays() : Result<std::vector<platform::DisplayInfo>>(fail("no display service"));
}

}  // namespace

void prewarm_overlays(shell::App& app) {
  auto list = current_displays(app);
  if (!list) {
    std::fprintf(stderr, "prewarm: %s\n", list.error().c_str());
    return;
  }
  build_overlays_ahead(app, *list);
  // One grab per display now, so the first capture finds its shared memory
  // and frame buffers made.
  for (const auto& d : *list) freeze_display(app, d);
}

namespace {

// A window's web view lets go of its paint memory in steps of its own after
// the window has gone.
constexpr std::chrono::seconds kTeardownTime{1};

// The spare cut buffers, and the pages of what was freed, once the windows
// that went have had their own teardown.
void give_back_memory(shell::App& app) {
  platform::release_spare_pixels();
  app.post_later(kTeardownTime, [] { platform::return_freed_memory(); });
}

}  // namespace

void rest_overlays_later(shell::App& app) {
  CaptureState& s = capture_state();
  const std::uint64_t serial = s.capture_serial;
  // One rest per capture, however many times its end comes: a second would
  // throw away overlays just built and start another web process.
  if (s.rest_due_for.exchange(serial) == serial) return;
  app.post_later(kOverlayRest, [&app, serial] {
    CaptureState& s = capture_state();
    std::uint64_t due = serial;
    if (!s.rest_due_for.compare_exchange_strong(due, 0)) return;  // a later capture's rest comes instead
    if (s.capture_active || s.capture_starting || s.capture_serial != serial) return;
    auto list = current_displays(app);
    if (!list) return;  // the overlays stay as they are
    // A page that has shown a capture keeps every surface it painted with,
    // unmapped or not, and its web process goes with it: a new page that has
    // not painted holds a fraction.
    for (const auto& label : app.window_labels())
      if (is_overlay_label(label))
        if (auto w = app.get_window(label)) w->destroy();
    // The frozen frames stay, as start-up leaves them: each is the shared
    // memory the screen is read into, and a new one costs the next grab far
    // more in page faults than a cut or a paint.
    {
      std::lock_guard lock(s.overlay_mutex);
      s.overlay_map.clear();
    }
    build_overlays_ahead(app, *list);
    give_back_memory(app);
  });
}

void give_back_memory_unless_due(shell::App& app) {
  CaptureState& s = capture_state();
  // A capture under way uses what is kept, and a rest to come gives it back.
  if (s.capture_active || s.capture_starting || s.rest_due_for != 0) return;
  give_back_memory(app);
}

void hide_overlays(shell::App& app) {
  for (const auto& label : app.window_labels()) {
    if (!is_overlay_label(label)) continue;
    auto w = app.get_window(label);
    if (!w) continue;
    w->set_alpha(0.0);
    w->set_ignore_cursor_events(true);
    w->eval("window.__kvReset && window.__kvReset()");
  }
}

}  // namespace kv::capture
