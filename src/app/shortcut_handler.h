#pragma once
// What a press of a registered global shortcut does.
#include "platform/global_shortcuts.h"
#include "shell/app.h"

namespace kv::app {

// Presses only: Escape (with any modifiers) ends a capture, any other
// registered shortcut starts one (or ends the one showing).
void on_capture_shortcut(shell::App& app, const platform::Accelerator& shortcut, platform::ShortcutState state);

}  // namespace kv::app
