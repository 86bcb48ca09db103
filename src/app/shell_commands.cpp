#include "app/shell_commands.h"

#include "app/windows.h"
#include "capture/capture_start.h"
#include "config/app_context.h"
#include "platform/launcher.h"

namespace kv::app {

void quit_app(CommandCall& call) {
  call.app->exit(0);
  call.reply.resolve(nullptr);
}

void app_version(CommandCall& call) {
  call.reply.resolve(call.app->context().package_info.version.to_string());
}

// Pages treat every answer but "macos" as a non-Mac: Ctrl instead of Cmd.
void platform_name(CommandCall& call) {
  call.reply.resolve("linux");
}

void open_settings(CommandCall& call) {
  open_settings_window(*call.app);
  call.reply.resolve(nullptr);
}

// A failure to start the opener is not the page's concern.
void open_website(CommandCall& call) {
  (void)platform::launch_xdg_open(std::string(config::product_website()));
  call.reply.resolve(nullptr);
}

// The desktop has no panel for screen-reading permission: nothing to open.
void open_screen_prefs(CommandCall& call) {
  call.reply.resolve(nullptr);
}

void screen_access(CommandCall& call) {
  call.reply.resolve(capture::screen_capture_allowed());
}

void request_screen_access(CommandCall& call) {
  call.reply.resolve(capture::request_screen_capture());
}

void native_edit(CommandCall& call) {
  auto action = call.text_arg("action");
  if (!action) return call.reply.reject(action.error());
  perform_native_edit(*call.app, *action);
  call.reply.resolve(nullptr);
}

}  // namespace kv::app
