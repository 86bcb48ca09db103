#pragma once
// The update manager's commands.
#include "main/command_dispatch.h"

namespace kv::updates {

// Replies the current update status, always naming the running version.
void update_status(app::CommandCall& call);

}  // namespace kv::updates
