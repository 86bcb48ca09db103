#pragma once
// Each showing of the overlays counts the capture serial on, so work that
// comes late (a timer, a page's load or answer) checks it still belongs to
// the capture under way before it acts.
#include <cstdint>

#include "capture/capture_state.h"

namespace kv::capture {

// Whether the capture `serial` is the one under way.
inline bool is_current_capture(const CaptureState& s, std::uint64_t serial) {
  return s.capture_active && s.capture_serial == serial;
}

}  // namespace kv::capture
