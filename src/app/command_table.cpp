// The table of every command a page may call.
#include "app/capture_commands.h"
#include "app/command_dispatch.h"
#include "app/editor_commands.h"
#include "app/settings_commands.h"
#include "app/shell_commands.h"
#include "app/update_commands.h"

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
      {"start_capture_cmd", Runs::Sync, start_capture_cmd},
      {"cancel_capture", Runs::Sync, cancel_capture},
      {"native_edit", Runs::Sync, native_edit},
      {"finish_capture", Runs::Async, finish_capture},
      {"open_image_in_editor", Runs::Sync, open_image_in_editor_cmd},
      {"editor_info", Runs::Sync, editor_info},
      {"editor_image", Runs::Async, editor_image},
      {"editor_copy", Runs::Async, editor_copy},
      {"editor_save", Runs::Async, editor_save},
      {"editor_write", Runs::Async, editor_write},
      {"editor_pick_path", Runs::Sync, editor_pick_path},
      {"update_status", Runs::Sync, update_status},
      {"update_skip", Runs::Sync, update_skip},
      {"update_check", Runs::Async, update_check},
      {"update_install", Runs::Async, update_install},
      {"update_open_window", Runs::Async, update_open_window},
  };
  return table;
}

}  // namespace kv::app
