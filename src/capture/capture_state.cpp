/*
 * Finds the shared capture state and names a display's overlay by prefix and decimal id: display 7
 * gives "overlay-7".
 */
#include "capture/capture_state.h"

#include "shell/app.h"

namespace kv::capture {

CaptureState& capture_state(shell::App& app) {
  return app.state().at<CaptureState>();
}

std::string overlay_label(std::uint32_t display_id) {
  return std::string(kOverlayPrefix) + std::to_string(display_id);
}

bool is_overlay_label(std::string_view label) {
  return label.starts_with(kOverlayPrefix);
}

}  // namespace kv::capture
