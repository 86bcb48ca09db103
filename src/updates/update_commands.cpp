/*
 * Answers a command from a copy of the stored status, filling in the running version, which is
 * empty until the first publication.
 */
#include "updates/update_commands.h"

#include "config/app_context.h"
#include "updates/update_status.h"

namespace kv::updates {

void update_status(app::CommandCall& call) {
  UpdateStatus status = read_update_status();
  status.current = call.app->context().package_info.version.to_string();
  std::string json;
  serialize_update_status(status, json);
  call.reply.resolve_json_text(std::move(json));
}

}  // namespace kv::updates
