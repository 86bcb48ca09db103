#pragma once
// Showing the overlays for a capture, and hiding them at its end.
#include <vector>

#include "platform/displays.h"
#include "shell/app.h"

namespace kv::capture {

// Main thread: puts the overlays up for a capture over `displays`.
void show_overlays(shell::App& app, const std::vector<platform::DisplayInfo>& displays);

// Main thread: every overlay invisible, click-through and reset.
void hide_overlays(shell::App& app);

}  // namespace kv::capture
