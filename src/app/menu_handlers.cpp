/*
 * Turns menu clicks and status-bar double clicks into calls on the windows, capture, update and
 * editor modules. The status-bar menu and the application menu have separate handlers that share
 * most of their targets and are kept apart by the "m-" prefix of the ids. Application-menu ids
 * without a branch of their own lose that prefix and go to the focused window.
 */
#include "app/menu_handlers.h"

#include "app/windows.h"
#include "capture/capture_start.h"
#include "editor/open_image.h"
#include "output/screenshots_folder.h"
#include "state/app_state.h"
#include "updates/update_checks.h"

namespace kv::app {

namespace {

// Exit requests are posted to the loop, so they are always delivered.
void quit(shell::App& app) {
  app.exit(0);
}

// Gives null when no window has the focus. A label whose window can no longer be looked up is
// skipped.
std::shared_ptr<shell::Window> focused_window(shell::App& app) {
  for (const auto& label : app.window_labels())
    if (auto w = app.get_window(label); w && w->is_focused()) return w;
  return nullptr;
}

}  // namespace

void on_tray_menu_event(shell::App& app, std::string_view id) {
  if (id == "quit") {
    quit(app);
  } else if (id == "about") {
    open_settings_window(app, "about");
  } else if (id == "folder") {
    auto state = app.state_of<state::AppState>();
    if (!state) return;
    // The folder is copied under the lock and opened after its release, so other users of the
    // settings do not wait for the opener.
    std::string folder;
    {
      std::lock_guard lock(state->mutex);
      folder = state->current_settings.save_dir;
    }
    (void)output::open_folder(folder);
  } else if (id == "capture") {
    capture::start_capture(app);
  } else if (id == "settings") {
    open_settings_window(app);
  } else if (id == "updates") {
    updates::check_updates_from_menu(app);
  } else if (id == "open-image") {
    editor::open_image_in_editor(app);
  }
  // Every other id belongs to another menu.
}

void on_tray_icon_event(shell::App& app, const shell::StatusItemEvent& event) {
  if (event.kind == shell::StatusItemEvent::Kind::DoubleClick) open_settings_window(app);
}

void on_app_menu_event(shell::App& app, std::string_view id) {
  // Status-bar ids stop here, as does an empty id, so "quit" is handled once, by the other
  // handler.
  if (id.size() < 2 || !id.starts_with("m-")) return;
  if (id == "m-quit") {
    quit(app);
  } else if (id == "m-about") {
    open_settings_window(app, "about");
  } else if (id == "m-capture") {
    capture::start_capture(app);
  } else if (id == "m-settings") {
    open_settings_window(app);
  } else if (id == "m-updates") {
    updates::check_updates_from_menu(app);
  } else if (id == "m-open") {
    editor::open_image_in_editor(app);
  } else {
    // The page sees the id without its prefix: "m-zoom-in" arrives as "zoom-in".
    forward_menu_action(app, id.substr(2));
  }
}

void forward_menu_action(shell::App& app, std::string_view action) {
  auto window = focused_window(app);
  if (!window) return;
  // Editor windows are recognised by label alone. In other windows an action such as "save" or
  // "zoom-in" does nothing.
  if (window->label().starts_with("editor-")) {
    window->eval(page_call(kEditorMenuCall, action));
  } else if (action == "copy" || action == "undo" || action == "redo") {
    perform_native_edit(app, action);
  }
}

}  // namespace kv::app
