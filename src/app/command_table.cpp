// The table of every command a page may call, with the pages that call it.
#include "app/capture_commands.h"
#include "app/command_dispatch.h"
#include "app/editor_commands.h"
#include "app/settings_commands.h"
#include "app/shell_commands.h"
#include "app/update_commands.h"

namespace kv::app {

// The dispatcher takes the first row whose name matches exactly, so names must stay unique: a
// second row with the same name would never run. The last column is a mask tested against the
// caller's page bit: update_check holds 1 | 8 = 9, so the settings page (1) and the updater (8)
// reach it, while an editor (4) gives 4 & 9 = 0 and is turned away. Sync bodies finish before the
// dispatcher returns; Async bodies run later as tasks that own their call, so changing that column
// changes the thread a body must suit.
std::span<const CommandSpec> command_table() {
  // open_settings is no page's own, and harmless from any of them.
  static constexpr CommandSpec table[] = {
      {"quit_app", Runs::Sync, quit_app, kSettingsPage},
      {"app_version", Runs::Sync, app_version, kSettingsPage},
      {"platform_name", Runs::Sync, platform_name, kSettingsPage},
      {"get_settings", Runs::Sync, get_settings, kSettingsPage},
      {"save_settings", Runs::Sync, save_settings, kSettingsPage},
      {"preview_file_name", Runs::Sync, preview_file_name, kSettingsPage},
      {"pick_save_dir", Runs::Sync, pick_save_dir, kSettingsPage},
      {"open_save_dir", Runs::Sync, open_save_dir, kSettingsPage},
      {"open_settings", Runs::Sync, open_settings, kAnyPage},
      {"open_website", Runs::Sync, open_website, kSettingsPage},
      {"open_screen_prefs", Runs::Sync, open_screen_prefs, kSettingsPage},
      {"screen_access", Runs::Sync, screen_access, kSettingsPage},
      {"request_screen_access", Runs::Sync, request_screen_access, kSettingsPage},
      {"start_capture_cmd", Runs::Sync, start_capture_cmd, kSettingsPage},
      {"cancel_capture", Runs::Sync, cancel_capture, kOverlayPage},
      {"native_edit", Runs::Sync, native_edit, kEditorPage},
      {"finish_capture", Runs::Async, finish_capture, kOverlayPage},
      {"open_image_in_editor", Runs::Sync, open_image_in_editor_cmd, kSettingsPage},
      {"editor_info", Runs::Sync, editor_info, kEditorPage},
      {"editor_image", Runs::Async, editor_image, kEditorPage},
      {"editor_copy", Runs::Async, editor_copy, kEditorPage},
      {"editor_save", Runs::Async, editor_save, kEditorPage},
      {"editor_write", Runs::Async, editor_write, kEditorPage},
      {"editor_pick_path", Runs::Sync, editor_pick_path, kEditorPage},
      {"update_status", Runs::Sync, update_status, kSettingsPage | kUpdatePage},
      {"update_skip", Runs::Sync, update_skip, kUpdatePage},
      {"update_check", Runs::Async, update_check, kSettingsPage | kUpdatePage},
      {"update_install", Runs::Async, update_install, kUpdatePage},
      {"update_open_window", Runs::Async, update_open_window, kSettingsPage},
  };
  // The span only points at the rows, so the table has to be static; a local array would be gone
  // once this returns.
  return table;
}

}  // namespace kv::app
