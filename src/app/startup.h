#pragma once
// Start-up decisions and the handlers that decide how the running program
// answers the system: the setup step, run events and later launches.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/app.h"
#include "state/settings.h"

namespace kv::app {

// What main computes for the setup step.
struct SetupFlags {
  bool first_run = false;
  bool launched_at_login = false;
};

// True when an argument is exactly "--autostart".
bool launched_at_login(const std::vector<std::string>& args);

SetupFlags setup_flags(const state::Settings& loaded, const std::vector<std::string>& args);

// The one-time setup body, run on the main thread before any other event.
Status setup_app(SetupFlags flags, shell::App& app);

// The exit status of every fatal start-up path.
inline constexpr int kFatalExitStatus = 101;

// Later launches, heard on the single-instance guard's thread. One heard
// before the shell runs is kept and answered as soon as it does.
class LaterLaunches {
 public:
  // Any thread: answered on the task runtime, or kept until the shell runs.
  void heard(std::vector<std::string> args, std::string cwd);
  // On the main thread when the shell runs: answers a kept launch there.
  void shell_running(shell::App& app);
  // Before the shell goes away: launches from now on are not answered.
  void shell_stopped();

 private:
  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
  };
  std::mutex mutex_;
  shell::App* app_ = nullptr;
  std::optional<Launch> kept_;  // one settings window answers any number of them
};

// setup_app, then the later launches heard so far. A setup error is written
// as "Failed to setup app: {err}" and ends the process with kFatalExitStatus.
void setup_or_exit(SetupFlags flags, shell::App& app, LaterLaunches& later);

void on_run_event(shell::App& app, shell::RunEvent& event);
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
void on_window_event(shell::App& app, const shell::WindowEvent& event);

}  // namespace kv::app
