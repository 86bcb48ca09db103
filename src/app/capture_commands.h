#pragma once
// The capture's commands: the overlay's page starts, cancels and finishes it.
#include "app/command_dispatch.h"

namespace kv::app {

void start_capture_cmd(CommandCall& call);
void cancel_capture(CommandCall& call);
// Replies the outcome of the outputs; runs as a task.
void finish_capture(CommandCall& call);

}  // namespace kv::app
