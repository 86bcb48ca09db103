#pragma once
// Making the program the active application, and handing activation back.
#include "shell/app.h"

namespace kv::capture {

// Main thread only; elsewhere it returns at once.
void activate_app(shell::App& app);

// Whether the window has the keyboard focus: as the toolkit sees it, or as the
// window system does, which still knows while the shortcut's key grab makes
// the toolkit see no focused window at all.
bool window_has_focus(shell::App& app, shell::Window& window);

}  // namespace kv::capture
