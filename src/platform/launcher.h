#pragma once
// Hands a folder or an address to the desktop's opener ("xdg-open").
#include <string>

#include "core/result.h"

namespace kv::platform {

// Starts "xdg-open" with `target` as its one argument and returns without
// waiting; the child inherits the program's standard streams and is reaped in
// the background. Fails only when the command cannot start.
Status launch_xdg_open(const std::string& target);

}  // namespace kv::platform
