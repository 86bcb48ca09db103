#pragma once
// Bodies of the application shell's own commands.
#include "app/command_dispatch.h"

namespace kv::app {

void quit_app(CommandCall& call);
void app_version(CommandCall& call);
void platform_name(CommandCall& call);
void open_settings(CommandCall& call);
void open_website(CommandCall& call);
void open_screen_prefs(CommandCall& call);
void screen_access(CommandCall& call);
void request_screen_access(CommandCall& call);
void native_edit(CommandCall& call);

}  // namespace kv::app
