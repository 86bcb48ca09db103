#pragma once
// The frozen picture of a display that a capture shows and cuts from.
#include "core/result.h"
#include "platform/displays.h"
#include "platform/screen_frame.h"
#include "shell/app.h"

namespace kv::capture {

// Grabs one display into its kept frame, so the overlay shows exactly the
// pixels a selection will be cut from.
Result<platform::Frame> freeze_display(shell::App& app, const platform::DisplayInfo& d);

}  // namespace kv::capture
