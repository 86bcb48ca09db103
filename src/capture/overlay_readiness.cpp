#include "capture/overlay_readiness.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/capture_end.h"
#include "capture/capture_serial.h"
#include "capture/capture_state.h"
#include "platform/screen_frame.h"

namespace kv::capture {

namespace {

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

// Ends the capture `serial` the way Escape does unless the page of the
// overlay of `display` shows it by now, or waits for it again.
void end_unless_live(shell::App& app, std::uint64_t serial, std::uint32_t display, std::uint32_t attempt,
                     const char* why) {
  CaptureState& s = capture_state(app);
  if (!is_current_capture(s, serial)) return;
  {
    std::lock_guard lock(s.overlay_mutex);
    auto it = s.overlay_map.find(display);
    if (it == s.overlay_map.end() || it->second.live || it->second.attempt != attempt) return;
  }
  std::fprintf(stderr, "an overlay's page %s in time; capture ended\n", why);
  end_capture(app);
}

}  // namespace

void go_live_when_loaded(shell::App& app, std::shared_ptr<shell::Window> w, std::uint32_t display, std::uint64_t serial,
                         bool is_key) {
  CaptureState& s = capture_state(app);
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
    CaptureState& s = capture_state(app);
    if (!is_current_capture(s, serial)) return;
    // A page that has loaded but does not answer (its process hangs).
    app.post_later(s.page_answer_bound, [&app, serial, display, attempt] {
      end_unless_live(app, serial, display, attempt, "did not answer");
    });
    // The page hands the serial back with its selection.
    const std::string show = "window.__kvShow && window.__kvShow(" + std::to_string(serial) + ")";
    w->eval_then(show, [&app, w, serial, display, is_key](bool live) {
      CaptureState& s = capture_state(app);
      if (!live || !is_current_capture(s, serial)) return;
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

void page_lost(shell::App& app, std::uint32_t display) {
  CaptureState& s = capture_state(app);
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

}  // namespace kv::capture
