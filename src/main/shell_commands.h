#pragma once
// Bodies of the application shell's own commands.
#include "main/command_dispatch.h"

namespace kv::app {

void quit_app(CommandCall& call);
void app_version(CommandCall& call);
void platform_name(CommandCall& call);

}  // namespace kv::app
