#pragma once
// The grab of a dragged rectangle and the outputs that follow it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/command_dispatch.h"

namespace kv::capture {

struct CaptureResult {
  std::string message;
  bool toast = false;
  bool editor = false;
};

std::string capture_result_json(const CaptureResult& r);

// The display number of an overlay's label ("overlay-5", "overlay-+5").
std::optional<std::uint32_t> overlay_display_of(std::string_view label);

// The reply from the outputs' outcomes and failures, or the failures' text
// when nothing succeeded.
Result<CaptureResult> combine_outcomes(const std::vector<std::string>& outcomes,
                                       const std::vector<std::string>& failures, bool editor_opened, bool show_toast);

// The command body; runs as a task.
void finish_capture(app::CommandCall& call);
void start_capture_cmd(app::CommandCall& call);
void cancel_capture(app::CommandCall& call);

}  // namespace kv::capture
