#include "capture/capture_state.h"

namespace kv::capture {

void CaptureState::reset() {
  capture_active = false;
  capture_starting = false;
  settings_hidden_for_capture = false;
  app_was_active = false;
  previous_app_pid = 0;
  previous_app_window = 0;
  rest_due_for = 0;
  page_answer_bound = kPageAnswerBound;
  page_load_bound = kPageLoadBound;
  auto clear = [](std::mutex& m, auto& value) {
    std::lock_guard lock(m);
    value = {};
  };
  clear(key_window_mutex, key_window_label);
  clear(editor_mutex, editor_to_focus);
  clear(hidden_mutex, hidden_windows);
  clear(overlay_mutex, overlay_map);
  {
    std::lock_guard lock(early_mutex);
    early_cut.reset();
    early_cut_for = 0;
  }
  clear(frames_mutex, frames);
}

CaptureState& capture_state() {
  static CaptureState state;
  return state;
}

std::string overlay_label(std::uint32_t display_id) {
  return std::string(kOverlayPrefix) + std::to_string(display_id);
}

bool is_overlay_label(std::string_view label) {
  return label.starts_with(kOverlayPrefix);
}

}  // namespace kv::capture
