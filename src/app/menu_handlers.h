#pragma once
// What clicks on the two menus and on the status-bar item do. Every menu click
// reaches both menu handlers; each acts only on its own ids. Main thread.
#include <string_view>

#include "shell/app.h"
#include "shell/status_item.h"

namespace kv::app {

inline constexpr std::string_view kEditorMenuCall = "window.__kvMenu && window.__kvMenu(";

// Status-bar menu ids: "quit", "about", "folder", "capture", "settings", ...
void on_tray_menu_event(shell::App& app, std::string_view id);

// A double click, with any button, opens the settings window.
void on_tray_icon_event(shell::App& app, const shell::StatusItemEvent& event);

// Application-menu ids, all beginning with "m-"; the editing and zoom items
// go on to the focused window (forward_menu_action).
void on_app_menu_event(shell::App& app, std::string_view id);

// An editor page gets `action` through its __kvMenu; the settings and update
// pages get copy, undo and redo as native edits; nothing happens when none of
// the program's windows has the focus.
void forward_menu_action(shell::App& app, std::string_view action);

}  // namespace kv::app
