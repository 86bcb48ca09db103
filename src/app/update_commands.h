#pragma once
// The update manager's commands.
#include "app/command_dispatch.h"

namespace kv::app {

// Replies the current update status, always naming the running version.
void update_status(CommandCall& call);
// A manual check; replies the status it ended on.
void update_check(CommandCall& call);
// Downloads and installs the offered update; replies only a failure.
void update_install(CommandCall& call);
// Opens or raises the update window; replies null.
void update_open_window(CommandCall& call);
// Remembers the offered version as skipped; replies null.
void update_skip(CommandCall& call);

}  // namespace kv::app
