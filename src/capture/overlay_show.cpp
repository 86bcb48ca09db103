#include "capture/overlay_show.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/activation.h"
#include "capture/capture_serial.h"
#include "capture/capture_start.h"
#include "capture/capture_state.h"
#include "capture/freeze_display.h"
#include "capture/overlay_readiness.h"
#include "capture/overlay_windows.h"
#include "editor/editor_windows.h"
#include "platform/desktop_session.h"
#include "state/app_state.h"

namespace kv::capture {

namespace {

bool takes_part_in_capture(std::string_view label) {
  return label == "settings" || label == "updater" || label.starts_with("editor-");
}

// The alpha of the overlay page's dim layer ("rgba(0, 0, 0, 0.42)"), which is
// all its first picture holds besides the hint fading in.
constexpr double kOverlayFirstDim = 0.42;

// How long the windows below ours get to repaint once ours are hidden.
constexpr std::chrono::milliseconds kRepaintPause{80};

// With the editor output on, the editor window is built while the overlays
// come up and the user drags, once the main loop is free: its web process
// takes longer to start than a quick drag, and the release then only hands it
// the image.
void build_editor_ahead_for(shell::App& app, std::uint64_t serial) {
  auto state = app.state_of<state::AppState>();
  if (!state || !state->copy_settings().open_editor) return;
  app.post_later([&app, serial] {
    if (is_current_capture(capture_state(app), serial)) editor::build_editor_ahead(app);
  });
}

// The second step of showing the overlays, once the screen shows what lies
// below the program's windows.
void lay_overlays(shell::App& app, const std::vector<platform::DisplayInfo>& displays, std::uint64_t serial) {
  CaptureState& s = capture_state(app);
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

void show_overlays(shell::App& app, const std::vector<platform::DisplayInfo>& displays) {
  CaptureState& s = capture_state(app);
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
    if (is_current_capture(capture_state(app), serial)) lay_overlays(app, displays, serial);
  });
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
