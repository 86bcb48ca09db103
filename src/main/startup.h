#pragma once
// Start-up decisions and the handlers that decide how the running program
// answers the system: the setup step, run events and later launches.
#include <string>
#include <vector>

#include "core/result.h"
#include "main/app_state.h"
#include "shell/app.h"

namespace kv::app {

// True when an argument is exactly "--autostart".
bool launched_at_login(const std::vector<std::string>& args);

SetupFlags setup_flags(const Settings& loaded, const std::vector<std::string>& args);

// The one-time setup body, run on the main thread before any other event.
Status setup_app(SetupFlags flags, shell::App& app);

void on_run_event(shell::App& app, shell::RunEvent& event);
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
void on_window_event(shell::App& app, const shell::WindowEvent& event);

}  // namespace kv::app
