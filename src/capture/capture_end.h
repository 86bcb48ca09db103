#pragma once
// The end of a capture: overlays invisible at once, the rest 120 ms later.
#include "shell/app.h"

namespace kv::capture {

// Main thread.
void end_capture(shell::App& app);

// Main thread: hides the overlays and gives focus where it belongs.
void restore_after_capture(shell::App& app, bool was_active);
void order_back_hidden_windows(shell::App& app);
// Hands the focus back to the program that was in front before the capture.
void yield_activation(shell::App& app);

}  // namespace kv::capture
