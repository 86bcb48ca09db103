/*
 * Answers the page's update commands by calling the updates subsystem and settling the call's
 * reply. Status and check share one JSON reply, while skipping also changes the shared settings
 * and writes them to disk.
 */
#include "app/update_commands.h"

#include "config/app_context.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "updates/update_checks.h"
#include "updates/update_install.h"
#include "updates/update_status.h"
#include "updates/update_window.h"

namespace kv::app {

namespace {

void reply_status(CommandCall& call, const updates::UpdateStatus& status) {
  std::string json;
  updates::serialize_update_status(status, json);
  call.reply.resolve_json_text(std::move(json));
}

}  // namespace

void update_status(CommandCall& call) {
  updates::UpdateStatus status = updates::read_update_status(*call.app);
  // Whatever version the stored status carries is overwritten with that of the running package.
  status.current = call.app->context().package_info.version.to_string();
  reply_status(call, status);
}

void update_check(CommandCall& call) {
  reply_status(call, updates::check_for_update(*call.app, true));
}

void update_install(CommandCall& call) {
  auto done = updates::install_update(*call.app);
  // Rejects on both paths: a successful install is expected to restart the program, so coming back
  // here at all counts as a failure.
  call.reply.reject(done ? std::string("the update did not restart the program") : done.error());
}

void update_open_window(CommandCall& call) {
  shell::App* app = call.app;
  // The closure holds the app pointer rather than the call, since it may run after the call is
  // answered.
  app->post([app] { updates::show_update_window(*app); });
  call.reply.resolve(nullptr);
}

void update_skip(CommandCall& call) {
  auto status = updates::read_update_status(*call.app);
  auto state = call.app->state_of<state::AppState>();
  if (!status.version || !state) return call.reply.resolve(nullptr);
  Status written;
  {
    // The lock spans both the change and the write, so the file gets the settings exactly as
    // changed here; the reply waits until it is released.
    std::lock_guard lock(state->mutex);
    state->current_settings.skipped_version = *status.version;
    written = state::write_settings_file(state->current_settings);
  }
  if (!written) return call.reply.reject(written.error());
  call.reply.resolve(nullptr);
}

}  // namespace kv::app
