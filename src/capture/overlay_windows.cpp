#include "capture/overlay_windows.h"

#include <cstdio>
#include <string>

#include "capture/capture_state.h"
#include "capture/finish_capture.h"
#include "capture/overlay_readiness.h"
#include "platform/global_shortcuts.h"

namespace kv::capture {

Bounds bounds_of(const platform::DisplayInfo& d) {
  return {d.x, d.y, d.width, d.height};
}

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
  // Composited with GL its page's first picture of a capture shows in a third
  // of the time it takes on the CPU at 4K (about 27 against 77 ms), which the
  // instant overlay needs more than the memory GL keeps in its web process.
  o.hardware_acceleration = true;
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
  if (!capture_state(app).capture_active) return;
  auto shortcuts = app.state_of<platform::GlobalShortcuts>();
  if (shortcuts && !shortcuts->is_registered(escape_shortcut())) (void)shortcuts->register_shortcut(escape_shortcut());
}

}  // namespace kv::capture
