// The table of every command a page may call.
#include "capture/finish_capture.h"
#include "main/command_dispatch.h"
#include "main/shell_commands.h"
#include "updates/update_commands.h"

namespace kv::app {

// The array is static, so the returned span stays valid after the call. Each row ties a command's
// name to its function and to the way it runs; finish_capture is the only one marked Async.
std::span<const CommandSpec> command_table() {
  static constexpr CommandSpec table[] = {
      {"quit_app", Runs::Sync, quit_app},
      {"app_version", Runs::Sync, app_version},
      {"platform_name", Runs::Sync, platform_name},
      {"start_capture_cmd", Runs::Sync, capture::start_capture_cmd},
      {"cancel_capture", Runs::Sync, capture::cancel_capture},
      {"finish_capture", Runs::Async, capture::finish_capture},
      {"update_status", Runs::Sync, updates::update_status},
  };
  return table;
}

}  // namespace kv::app
