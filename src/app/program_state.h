#pragma once
// The state the running program owns beside its settings: made once by what
// assembles the program (the composition root; in tests, the fake shell) and
// handed out through the state map until the program ends, so that every
// program, every test's too, starts from its own.
#include "shell/app.h"

namespace kv::app {

// Manages a fresh capture state, editor registry, update-item list, update
// status, pending update and update lock in `app`, and tells the updates
// whether a capture is under way.
void manage_program_state(shell::App& app);

}  // namespace kv::app
