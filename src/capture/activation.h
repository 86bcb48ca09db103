#pragma once
// Making the program the active application, and handing activation back.
#include "shell/app.h"

namespace kv::capture {

// Main thread only; elsewhere it returns at once.
void activate_app(shell::App& app);

}  // namespace kv::capture
