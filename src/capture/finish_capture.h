#pragma once
// The grab of a dragged rectangle and the outputs that follow it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/rgba_bitmap.h"
#include "platform/pixel_rect.h"
#include "shell/app.h"

namespace kv::capture {

struct CaptureResult {
  std::string message;
  bool toast = false;
  bool editor = false;
  // An output failed: the page shows the message as long as an error, also
  // when an editor opened. Written only when true.
  bool failed = false;
};

std::string capture_result_json(const CaptureResult& r);

// The display number of an overlay's label ("overlay-5", "overlay-+5").
std::optional<std::uint32_t> overlay_display_of(std::string_view label);

// The reply from the outputs' outcomes and failures, or the failures' text
// when nothing succeeded.
Result<CaptureResult> combine_outcomes(const std::vector<std::string>& outcomes,
                                       const std::vector<std::string>& failures, bool editor_opened, bool show_toast);

// The page's selection rule, run on the drag as the window system reported it:
// both points clamped into the viewport, and nothing when either side is under
// 4 device pixels (the page takes that for a click).
std::optional<platform::PixelRect> selection_of_drag(const shell::DragRelease& d, double scale);

// Cuts the dragged selection on the main thread and, when the clipboard is
// wanted, begins its copy, for finish_capture to take over (see EarlyCut).
// Only the first drag of a capture is cut, as the page takes only that one.
void cut_early(shell::App& app, std::string_view label, const shell::DragRelease& d);

// The editor output: an editor window on the image (the one built ahead for
// the capture when there is one), its scale the image's pixel width over the
// selection's width in points (at least 1); the window's label, or why it
// could not be opened.
Result<std::string> open_capture_editor(shell::App& app, std::shared_ptr<const RgbaBitmap> image,
                                        double selection_width);

// The selection as the overlay's page reports it, in the display's points.
struct DragSelection {
  double x = 0, y = 0, w = 0, h = 0;
  // The capture whose showing the page drew the selection on, when it says:
  // a call sent just before a capture ended can arrive once the next has begun.
  std::optional<std::uint64_t> capture;
};

// Grabs the selection from the frozen frame of the overlay `label` and hands
// it to the outputs the settings ask for; runs as a task.
Result<CaptureResult> finish_capture(shell::App& app, std::string_view label, const DragSelection& sel);

}  // namespace kv::capture
