#pragma once
// The update window: one at most, raised when it exists.
#include "shell/app.h"

namespace kv::updates {

inline constexpr std::string_view kUpdateWindowLabel = "updater";

// Main thread.
void show_update_window(shell::App& app);

}  // namespace kv::updates
