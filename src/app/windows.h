#pragma once
// Opening and focusing the program's windows, the activation policy, native
// edit actions and the capture shortcut. Callable from any thread unless noted.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app.h"

namespace kv::app {

inline constexpr std::string_view kSettingsLabel = "settings";

void open_settings_window(shell::App& app, std::optional<std::string> tab = std::nullopt);

// Regular while a settings, update or editor window other than `excluded` exists.
void update_activation_policy(shell::App& app, std::optional<std::string_view> excluded = std::nullopt);

void bring_window_forward(shell::App& app, shell::Window& window);

// "copy", "undo" or "redo" for the focused page; main thread only.
void perform_native_edit(shell::App& app, std::string_view action);

// Replaces every registered shortcut with `shortcut`. Main thread only.
Status register_capture_shortcut(shell::App& app, std::string_view shortcut);

// A page global called with one text argument: `guard + "\"text\")"`.
std::string page_call(std::string_view guarded_prefix, std::string_view argument);

}  // namespace kv::app
