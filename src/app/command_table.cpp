// The table of every command a page may call.
#include "app/command_dispatch.h"
#include "app/settings_commands.h"
#include "app/shell_commands.h"
#include "capture/finish_capture.h"
#include "editor/editor_commands.h"
#include "updates/update_commands.h"

namespace kv::app {

std::span<const CommandSpec> command_table() {
  static constexpr CommandSpec table[] = {
      {"quit_app", Runs::Sync, quit_app},
      {"app_version", Runs::Sync, app_version},
      {"platform_name", Runs::Sync, platform_name},
      {"get_settings", Runs::Sync, get_settings},
      {"save_settings", Runs::Sync, save_settings},
      {"preview_file_name", Runs::Sync, preview_file_name},
      {"pick_save_dir", Runs::Sync, pick_save_dir},
      {"open_save_dir", Runs::Sync, open_save_dir},
      {"open_settings", Runs::Sync, open_settings},
      {"open_website", Runs::Sync, open_website},
      {"open_screen_prefs", Runs::Sync, open_screen_prefs},
      {"screen_access", Runs::Sync, screen_access},
      {"request_screen_access", Runs::Sync, request_screen_access},
      {"start_capture_cmd", Runs::Sync, capture::start_capture_cmd},
      {"cancel_capture", Runs::Sync, capture::cancel_capture},
      {"native_edit", Runs::Sync, native_edit},
      {"finish_capture", Runs::Async, capture::finish_capture},
      {"open_image_in_editor", Runs::Sync, editor::open_image_in_editor_cmd},
      {"editor_info", Runs::Sync, editor::editor_info},
      {"editor_image", Runs::Async, editor::editor_image},
      {"editor_copy", Runs::Async, editor::editor_copy},
      {"editor_save", Runs::Async, editor::editor_save},
      {"editor_write", Runs::Async, editor::editor_write},
      {"editor_pick_path", Runs::Sync, editor::editor_pick_path},
      {"update_status", Runs::Sync, updates::update_status},
      {"update_skip", Runs::Sync, updates::update_skip},
      {"update_check", Runs::Async, updates::update_check},
      {"update_install", Runs::Async, updates::update_install},
      {"update_open_window", Runs::Async, updates::update_open_window},
  };
  return table;
}

}  // namespace kv::app
