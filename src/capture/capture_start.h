#pragma once
// The single entry through which a region capture begins.
#include <string>

#include "shell/app.h"

namespace kv::capture {

// Main thread. A capture that shows is ended instead; a start in flight is ignored.
void start_capture(shell::App& app);

// X11 asks no permission to read the screen: both answer true.
bool screen_capture_allowed();
bool request_screen_capture();

void post_capture_failed(shell::App& app, std::string error);
void show_capture_failed(shell::App& app, const std::string& error);

}  // namespace kv::capture
