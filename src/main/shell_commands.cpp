#include "main/shell_commands.h"

#include "config/app_context.h"

namespace kv::app {

void quit_app(CommandCall& call) {
  call.app->exit(0);
  call.reply.resolve(nullptr);
}

void app_version(CommandCall& call) { call.reply.resolve(call.app->context().package_info.version.to_string()); }

// Pages treat every answer but "macos" as a non-Mac: Ctrl instead of Cmd.
void platform_name(CommandCall& call) { call.reply.resolve("linux"); }

}  // namespace kv::app
