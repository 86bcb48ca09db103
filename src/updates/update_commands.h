#pragma once
// The update manager's commands.
#include "app/command_dispatch.h"

namespace kv::updates {

// Replies the current update status, always naming the running version.
void update_status(app::CommandCall& call);
// A manual check; replies the status it ended on.
void update_check(app::CommandCall& call);
// Downloads and installs the offered update; replies only a failure.
void update_install(app::CommandCall& call);
// Opens or raises the update window; replies null.
void update_open_window(app::CommandCall& call);
// Remembers the offered version as skipped; replies null.
void update_skip(app::CommandCall& call);

}  // namespace kv::updates
