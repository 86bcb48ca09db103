#include "capture/overlay_rest.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "capture/capture_state.h"
#include "capture/freeze_display.h"
#include "capture/overlay_windows.h"
#include "platform/displays.h"
#include "platform/screen_frame.h"

namespace kv::capture {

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

void rest_overlays_later(shell::App& app) {
  CaptureState& s = capture_state(app);
  const std::uint64_t serial = s.capture_serial;
  // One rest per capture, however many times its end comes: a second would
  // throw away overlays just built and start another web process.
  if (s.rest_due_for.exchange(serial) == serial) return;
  app.post_later(kOverlayRest, [&app, serial] {
    CaptureState& s = capture_state(app);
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
  CaptureState& s = capture_state(app);
  // A capture under way uses what is kept, and a rest to come gives it back.
  if (s.capture_active || s.capture_starting || s.rest_due_for != 0) return;
  give_back_memory(app);
}

}  // namespace kv::capture
