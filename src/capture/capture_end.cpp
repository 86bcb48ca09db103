#include "capture/capture_end.h"

#include <chrono>

#include "capture/activation.h"
#include "capture/capture_state.h"
#include "capture/overlay_windows.h"
#include "editor/editor_windows.h"
#include "platform/desktop_session.h"
#include "platform/global_shortcuts.h"

namespace kv::capture {

namespace {

constexpr std::chrono::milliseconds kTeardownDelay{120};

void teardown(shell::App& app, bool was_active) {
  restore_after_capture(app, was_active);
  // Escape stays for a capture that is starting or showing by now.
  CaptureState& s = capture_state(app);
  if (s.capture_starting || s.capture_active) return;
  // The editor built for a capture that ended without it; the next capture
  // builds its own.
  editor::drop_editor_ahead(app);
  rest_overlays_later(app);
  auto shortcuts = app.state_of<platform::GlobalShortcuts>();
  if (shortcuts && shortcuts->is_registered(escape_shortcut())) (void)shortcuts->unregister(escape_shortcut());
}

}  // namespace

void end_capture(shell::App& app) {
  bool was_active = capture_state(app).capture_active.exchange(false);
  hide_overlays(app);
  app.post_later(kTeardownDelay, [&app, was_active] { teardown(app, was_active); });
}

void order_back_hidden_windows(shell::App& app) {
  CaptureState& s = capture_state(app);
  std::lock_guard lock(s.hidden_mutex);
  for (const auto& label : std::exchange(s.hidden_windows, {}))
    if (auto w = app.get_window(label)) w->order_back();
}

void yield_activation(shell::App& app) {
  if (!app.on_main_thread()) return;
  // Either way the focus goes back to the window that was active: with no
  // window manager hand-off for override-redirect overlays, nothing else would
  // take it when they go.
  auto session = app.state_of<platform::DesktopSession>();
  std::uint32_t window = capture_state(app).previous_app_window;
  // The window is the handle here: not every program names its process.
  if (session && window != 0) session->activate(window);
}

void restore_after_capture(shell::App& app, bool was_active) {
  CaptureState& s = capture_state(app);
  if (s.capture_active) return;
  for (const auto& label : app.window_labels())
    if (is_overlay_label(label))
      if (auto w = app.get_window(label)) w->hide();
  if (!was_active) {
    order_back_hidden_windows(app);
    return;
  }
  bool settings_hidden = s.settings_hidden_for_capture.exchange(false);
  if (settings_hidden)
    if (auto w = app.get_window("settings")) w->show();

  bool done = false;
  {
    std::lock_guard lock(s.editor_mutex);
    auto label = std::exchange(s.editor_to_focus, std::nullopt);
    if (label)
      if (auto w = app.get_window(*label)) {
        activate_app(app);
        w->set_focus();
        done = true;
      }
  }
  if (!done && settings_hidden) {
    if (auto w = app.get_window("settings")) w->set_focus();
    done = true;
  }
  if (!done) {
    std::lock_guard lock(s.key_window_mutex);
    auto label = std::exchange(s.key_window_label, std::nullopt);
    auto w = label ? app.get_window(*label) : nullptr;
    if (w && s.app_was_active)
      w->set_focus();
    else
      yield_activation(app);
  }
  order_back_hidden_windows(app);
}

}  // namespace kv::capture
